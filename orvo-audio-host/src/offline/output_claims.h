#pragma once
// The later request wins, for files written at a client's path: every job
// that writes one holds a claim numbered in the order its request was read,
// and moves its file into place through here. Of two jobs writing one file
// (one name in one folder, however the paths were spelt), the file ends
// holding the output of the later request: an earlier job that comes to its
// move after a later one has moved does not move (its file is dropped), and
// one whose file a later request replaced before it was answered is told so.
//
// A job answered at once on the thread that reads requests (a render, a take,
// a peak file) needs no claim: its move counts as a request read just then.
//
// Threads: `issue` and `release` on the thread that reads requests, in
// request order; `move_into_place` on the job's thread; `overtaken` on the
// thread that writes the reply. One process-wide lock orders them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace output_claims {

// How an earlier job whose file a later request wrote is answered.
inline constexpr const char* SUPERSEDED_CODE = "output_superseded";
// "output file {path} was replaced by a later request", the path as given.
std::string superseded_text(const std::string& path);

// A claim's number; 0 is no claim.
using Serial = std::uint64_t;

// A new claim, later than every claim issued before it.
Serial issue();
// The claim's job is answered: its file no longer waits on a later one.
void release(Serial serial);

enum class Mode {
    Replace,    // the file replaces whatever has its name
    Exclusive,  // only a name nothing holds, or one holding the output of an earlier job still unanswered
};

enum class Moved { Done, Overtaken };

// Moves `from` onto `to`, both names in the open folder `dir`, for the claim
// (0: a claim issued now): not at all when a later claim has already moved a
// file onto that name (Overtaken; `from` stays for the caller to remove). The
// error is errno: EEXIST when Exclusive finds the name taken.
std::expected<Moved, int> move_into_place(int dir, const std::string& from, const std::string& to, Serial claim,
                                          Mode mode = Mode::Replace);

// True when the file this claim moved into place has since been replaced by a
// later claim's.
bool overtaken(Serial serial);

// The claims of one kind of job, by request id; on the thread that reads
// requests. Claims still held when it goes are let go.
class ClaimsById {
public:
    ClaimsById() = default;
    ClaimsById(const ClaimsById&) = delete;
    ClaimsById& operator=(const ClaimsById&) = delete;
    ~ClaimsById() { release_all(); }

    // Issues the request's claim for the file at `output_path` (as given).
    Serial take(const std::string& request_id, std::string output_path);
    // The request is answered: its claim goes. The path as given when a later
    // claim has replaced the file it moved into place.
    std::optional<std::string> settle(const std::string& request_id);
    void release_all();

private:
    struct Claimed {
        Serial serial;
        std::string output_path;
    };
    std::map<std::string, Claimed> claims_;
};

// Files remembered now (for tests: none once no claim is in flight).
std::size_t remembered();

}  // namespace output_claims
