#include "offline/output_claims.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <map>
#include <mutex>
#include <optional>

#include "support/utf8_text.h"

namespace output_claims {
namespace {

// One name in one folder, the folder known by what it is.
struct Key {
    dev_t device;
    ino_t folder;
    std::string name;
    friend auto operator<=>(const Key&, const Key&) = default;
};

// The last file moved onto a name, and by which claim.
struct Entry {
    Serial serial;
    dev_t device;
    ino_t inode;
    // The number the next claim had when this one was answered (0: not yet):
    // claims below it were issued while this job was still unanswered.
    Serial released_at;
};

struct Ledger {
    std::mutex lock;
    Serial next = 1;
    // Claims issued and not yet answered, with the name each moved onto.
    std::map<Serial, std::optional<Key>> in_flight;
    std::map<Key, Entry> moved;

    // A name matters while a claim in flight is older than the answer of the
    // claim that moved onto it: only such a claim can find itself overtaken,
    // or take that file's place.
    void prune() {
        const Serial oldest = in_flight.empty() ? next : in_flight.begin()->first;
        std::erase_if(
            moved, [&](const auto& item) { return item.second.released_at != 0 && item.second.released_at <= oldest; });
    }
};

Ledger& ledger() {
    static Ledger instance;
    return instance;
}

bool same_file(const struct stat& st, const Entry& entry) {
    return st.st_dev == entry.device && st.st_ino == entry.inode;
}

// For Exclusive: `to` holds the file an earlier claim moved there while this
// one was already waiting. Swapped, so that whatever sits at `to` is looked at
// where nothing else can take its place; anything else is put back.
int replace_earlier(int dir, const std::string& from, const std::string& to, const Entry& earlier) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE) != 0) return errno;
    struct stat st {};
    if (::fstatat(dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, earlier)) {
        ::unlinkat(dir, from.c_str(), 0);
        return 0;
    }
    ::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_EXCHANGE);
    return EEXIST;
}

int move_exclusive(int dir, const std::string& from, const std::string& to, Serial serial,
                   const std::optional<Entry>& earlier) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without the flag: a hard link refuses an existing name too.
        if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
            ::unlinkat(dir, from.c_str(), 0);
            return 0;
        }
        error = errno;
    }
    if (error != EEXIST || !earlier || earlier->serial >= serial) return error;
    if (earlier->released_at != 0 && earlier->released_at <= serial) return error;
    struct stat st {};
    if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(st, *earlier)) return error;
    return replace_earlier(dir, from, to, *earlier);
}

}  // namespace

std::string superseded_text(const std::string& path) {
    return "output file " + utf8_text::to_lossy(path) + " was replaced by a later request";
}

Serial issue() {
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    const Serial serial = l.next++;
    l.in_flight.emplace(serial, std::nullopt);
    return serial;
}

void release(Serial serial) {
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    const auto it = l.in_flight.find(serial);
    if (it == l.in_flight.end()) return;
    if (it->second) {
        const auto entry = l.moved.find(*it->second);
        if (entry != l.moved.end() && entry->second.serial == serial) entry->second.released_at = l.next;
    }
    l.in_flight.erase(it);
    l.prune();
}

std::expected<Moved, int> move_into_place(int dir, const std::string& from, const std::string& to, Serial claim,
                                          Mode mode) {
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return std::unexpected(errno);
    struct stat file {};
    if (::fstatat(dir, from.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    // A job answered at once counts as the request read now.
    const Serial serial = claim != 0 ? claim : l.next++;
    Key key{folder.st_dev, folder.st_ino, to};
    const auto found = l.moved.find(key);
    std::optional<Entry> earlier;
    if (found != l.moved.end()) {
        if (found->second.serial > serial) return Moved::Overtaken;
        earlier = found->second;
    }
    if (mode == Mode::Replace) {
        if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return std::unexpected(errno);
    } else if (const int error = move_exclusive(dir, from, to, serial, earlier); error != 0) {
        return std::unexpected(error);
    }
    // A claim no longer in flight (its job answered already) counts as answered now.
    const auto held = claim != 0 ? l.in_flight.find(claim) : l.in_flight.end();
    l.moved.insert_or_assign(key, Entry{serial, file.st_dev, file.st_ino, held != l.in_flight.end() ? 0 : l.next});
    if (held != l.in_flight.end()) held->second = std::move(key);
    else l.prune();
    return Moved::Done;
}

bool overtaken(Serial serial) {
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    const auto it = l.in_flight.find(serial);
    if (it == l.in_flight.end() || !it->second) return false;
    const auto entry = l.moved.find(*it->second);
    return entry != l.moved.end() && entry->second.serial > serial;
}

Serial ClaimsById::take(const std::string& request_id, std::string output_path) {
    const Serial serial = issue();
    // An id still held belongs to a job that was never answered: its claim goes.
    if (const auto held = claims_.find(request_id); held != claims_.end()) release(held->second.serial);
    claims_.insert_or_assign(request_id, Claimed{serial, std::move(output_path)});
    return serial;
}

std::optional<std::string> ClaimsById::settle(const std::string& request_id) {
    const auto it = claims_.find(request_id);
    if (it == claims_.end()) return std::nullopt;
    std::optional<std::string> replaced;
    if (overtaken(it->second.serial)) replaced = std::move(it->second.output_path);
    release(it->second.serial);
    claims_.erase(it);
    return replaced;
}

void ClaimsById::release_all() {
    for (const auto& [id, claimed] : claims_) release(claimed.serial);
    claims_.clear();
}

std::size_t remembered() {
    Ledger& l = ledger();
    std::lock_guard guard(l.lock);
    return l.moved.size();
}

}  // namespace output_claims
