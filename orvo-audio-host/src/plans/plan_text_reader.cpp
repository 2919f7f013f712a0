#include "plans/plan_text_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "control/json_text.h"
#include "plans/automation_json.h"
#include "plans/plan_json.h"
#include "plans/plan_value.h"
#include "support/utf8_text.h"

namespace plan_text_reader {

namespace {

using json = nlohmann::json;
using playback_plan::PlaybackEventLane;
using playback_plan::PlaybackLaneEvent;
using playback_plan::PlaybackPlan;
using playback_plan::PlaybackPlanTrack;

// A number token as the JSON value tree would hold it: non-negative integers
// unsigned, negative ones signed, "-0" as the double -0.0, everything else
// (and integers beyond 64 bits) as a double.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, NegativeZero, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0.0;

    double as_double() const noexcept {
        switch (kind) {
            case Kind::Unsigned: return static_cast<double>(u);
            case Kind::Negative: return static_cast<double>(i);
            case Kind::NegativeZero: return -0.0;
            case Kind::Float: return d;
        }
        return d;
    }
};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_number_start(char c) noexcept { return c == '-' || is_digit(c); }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Per-field outcome of a record in the object form: a repeated key replaces
// the outcome of its earlier occurrences, as the value tree keeps the last.
enum class Seen : std::uint8_t { Missing, Fits, Misfits };

template <std::size_t N>
struct FieldStates {
    std::array<Seen, N> seen{};
    void put(std::size_t index, bool fits) { seen[index] = fits ? Seen::Fits : Seen::Misfits; }
    // The first `required` fields must be given and fit; the rest may be
    // missing but not misfit.
    bool complete(std::size_t required) const {
        for (std::size_t i = 0; i < N; ++i)
            if (seen[i] == Seen::Misfits || (i < required && seen[i] == Seen::Missing)) return false;
        return true;
    }
};

class Reader {
public:
    Reader(std::string_view text, std::shared_ptr<const void> owner)
        : p_(text.data()), end_(text.data() + text.size()), owner_(std::move(owner)) {}

    std::optional<PlaybackPlan> document() {
        PlaybackPlan plan;
        ws();
        const bool fits = plan_record(plan);
        if (failed_) return std::nullopt;
        ws();
        if (p_ != end_ || !fits) return std::nullopt;
        return plan;
    }

private:
    // ---- text ----

    void ws() noexcept {
        // Compact text has none: one compare settles most calls.
        if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    char peek() const noexcept { return p_ < end_ ? *p_ : '\0'; }
    bool fail() noexcept {
        failed_ = true;
        return false;
    }
    bool expect(char c) noexcept {
        ws();
        if (peek() != c) return fail();
        ++p_;
        return true;
    }
    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return fail();
        p_ += word.size();
        return true;
    }
    bool open_container() noexcept {
        if (depth_ >= plan_json::MAX_NESTING_DEPTH) return fail();
        ++depth_;
        ++p_;
        return true;
    }

    // One multi-byte UTF-8 sequence at p_ (its lead byte is 0x80 or above).
    bool utf8_sequence() noexcept {
        const auto byte = [this](std::ptrdiff_t k) -> unsigned {
            return p_ + k < end_ ? static_cast<unsigned char>(p_[k]) : 0u;
        };
        const unsigned lead = byte(0);
        const auto cont = [&](std::ptrdiff_t k, unsigned lo, unsigned hi) {
            const unsigned b = byte(k);
            return b >= lo && b <= hi;
        };
        int length = 0;
        if (lead >= 0xC2 && lead <= 0xDF) length = cont(1, 0x80, 0xBF) ? 2 : 0;
        else if (lead == 0xE0) length = cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            length = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xED) length = cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xF0) length = cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead >= 0xF1 && lead <= 0xF3)
            length = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead == 0xF4) length = cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        if (length == 0) return fail();
        p_ += length;
        return true;
    }

    bool hex4(const char* at, std::uint32_t& out) const noexcept {
        if (end_ - at < 4) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(at[k]);
            if (h < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // One escape at p_ (a backslash); appends what it stands for when `out`
    // is given. A high surrogate must be followed by an escaped low one, and a
    // low one may not stand alone.
    bool escape(std::string* out) {
        if (end_ - p_ < 2) return fail();
        const char c = p_[1];
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail();
        }
        if (c != 'u') {
            if (out) out->push_back(plain);
            p_ += 2;
            return true;
        }
        std::uint32_t cp = 0;
        if (!hex4(p_ + 2, cp)) return fail();
        p_ += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hex4(p_ + 2, low) || low < 0xDC00 || low > 0xDFFF)
                return fail();
            p_ += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) utf8_text::append_utf8(*out, static_cast<char32_t>(cp));
        return true;
    }

    // A string at p_ (its opening quote). Checks it and leaves p_ after the
    // closing quote. `raw` is the text between the quotes; `escaped` tells
    // whether it holds escapes (it then differs from the string's value).
    bool scan_string(std::string_view& raw, bool& escaped) {
        ++p_;
        const char* start = p_;
        escaped = false;
        for (;;) {
#if defined(__SSE2__)
            // Sixteen bytes at a time up to the next quote, backslash,
            // control byte or non-ASCII byte (a signed compare catches both).
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i backslash = _mm_set1_epi8('\\');
            const __m128i space = _mm_set1_epi8(0x20);
            while (end_ - p_ >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
                const __m128i special = _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
                const int mask = _mm_movemask_epi8(special);
                if (mask != 0) {
                    p_ += __builtin_ctz(static_cast<unsigned>(mask));
                    break;
                }
                p_ += 16;
            }
#endif
            if (p_ >= end_) return fail();
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\') {
                escaped = true;
                if (!escape(nullptr)) return false;
            } else if (c < 0x20) {
                return fail();
            } else if (c >= 0x80) {
                if (!utf8_sequence()) return false;
            } else {
                ++p_;
            }
        }
    }

    // The value of an already checked string with escapes.
    void decode(std::string_view raw, std::string& out) {
        out.clear();
        const char* saved = p_;
        p_ = raw.data();
        const char* stop = raw.data() + raw.size();
        while (p_ < stop) {
            const char* next = static_cast<const char*>(std::memchr(p_, '\\', static_cast<std::size_t>(stop - p_)));
            if (next == nullptr) next = stop;
            out.append(p_, next);
            p_ = next;
            if (p_ < stop) escape(&out);
        }
        p_ = saved;
    }

    bool string_value(std::string& out) {
        std::string_view raw;
        bool escaped = false;
        if (!scan_string(raw, escaped)) return false;
        if (escaped) decode(raw, out);
        else out.assign(raw);
        return true;
    }

    // A key at p_ and its colon. The view may point into key_buffer_, which
    // the next key overwrites.
    bool key(std::string_view& out) {
        if (peek() != '"') return fail();
        bool escaped = false;
        if (!scan_string(out, escaped)) return false;
        if (escaped) {
            decode(out, key_buffer_);
            out = key_buffer_;
        }
        return expect(':');
    }

    bool number(Number& n) {
        const char* start = p_;
        const bool negative = peek() == '-';
        if (negative) ++p_;
        // Digits are gathered while the grammar is checked: most numbers of
        // a plan are short decimals whose value is then exact arithmetic.
        std::uint64_t mantissa = 0;
        int significant = 0;  // digits gathered into the mantissa (leading zeros not counted)
        int fraction_digits = 0;
        const auto gather = [&](char c) {
            if (significant < 19) {
                mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
                if (mantissa != 0) ++significant;
                return true;
            }
            return false;  // too many digits for the quick road
        };
        bool quick = true;
        const char* digits = p_;
        if (peek() == '0') {
            ++p_;
        } else if (is_digit(peek())) {
            while (p_ < end_ && is_digit(*p_)) quick = gather(*p_++) && quick;
        } else {
            return fail();
        }
        const auto digit_count = static_cast<std::size_t>(p_ - digits);
        bool integral = true;
        if (peek() == '.') {
            ++p_;
            if (!is_digit(peek())) return fail();
            while (p_ < end_ && is_digit(*p_)) {
                quick = gather(*p_++) && quick;
                ++fraction_digits;
            }
            integral = false;
        }
        int exponent = 0;
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            bool exponent_negative = false;
            if (peek() == '+' || peek() == '-') exponent_negative = *p_++ == '-';
            if (!is_digit(peek())) return fail();
            while (p_ < end_ && is_digit(*p_)) {
                if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exponent_negative) exponent = -exponent;
            integral = false;
        }
        if (integral && digit_count <= 20) {
            std::uint64_t value = mantissa;
            bool fits = quick;
            if (!quick) {
                const auto [ptr, ec] = std::from_chars(digits, digits + digit_count, value);
                fits = ec == std::errc{} && ptr == digits + digit_count;
            }
            if (fits) {
                if (!negative) {
                    n.kind = Number::Kind::Unsigned;
                    n.u = value;
                    return true;
                }
                if (value == 0) {
                    n.kind = Number::Kind::NegativeZero;
                    return true;
                }
                constexpr std::uint64_t MOST_NEGATIVE = std::uint64_t{1} << 63;
                if (value <= MOST_NEGATIVE) {
                    n.kind = Number::Kind::Negative;
                    n.i = value == MOST_NEGATIVE ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(value);
                    return true;
                }
            }
            // Beyond 64 bits: a double, as the value tree keeps it.
        }
        n.kind = Number::Kind::Float;
        // A mantissa below 2^53 and a power of ten up to 10^22 are both exact
        // doubles, so one multiplication or division rounds correctly.
        static constexpr double POWERS[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const int scale = exponent - fraction_digits;
        if (quick && mantissa < (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
            const auto m = static_cast<double>(mantissa);
            const double value = scale < 0 ? m / POWERS[-scale] : m * POWERS[scale];
            n.d = negative ? -value : value;
            return true;
        }
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // Rounds to zero or beyond the largest double: strtod tells which.
            const std::string token(start, p_);
            value = std::strtod(token.c_str(), nullptr);
        } else if (ec != std::errc{} || ptr != p_) {
            return fail();
        }
        if (!std::isfinite(value)) return fail();
        n.d = value;
        return true;
    }

    // ---- whole values ----

    bool skip_value() {
        ws();
        switch (peek()) {
            case '{': {
                if (!open_container()) return false;
                ws();
                if (peek() == '}') {
                    ++p_;
                    --depth_;
                    return true;
                }
                for (;;) {
                    ws();
                    std::string_view k;
                    if (!key(k) || !skip_value()) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (peek() != '}') return fail();
                    ++p_;
                    --depth_;
                    return true;
                }
            }
            case '[': {
                if (!open_container()) return false;
                ws();
                if (peek() == ']') {
                    ++p_;
                    --depth_;
                    return true;
                }
                for (;;) {
                    if (!skip_value()) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (peek() != ']') return fail();
                    ++p_;
                    --depth_;
                    return true;
                }
            }
            case '"': {
                std::string_view raw;
                bool escaped = false;
                return scan_string(raw, escaped);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                if (!is_number_start(peek())) return fail();
                Number n;
                return number(n);
            }
        }
    }

    // The value as a JSON value, built as plan_json::parse_text builds it.
    bool build(json& out) {
        ws();
        switch (peek()) {
            case '{': {
                if (!open_container()) return false;
                out = json::object();
                auto& members = out.get_ref<json::object_t&>();
                ws();
                if (peek() == '}') {
                    ++p_;
                    --depth_;
                    return true;
                }
                for (;;) {
                    ws();
                    std::string_view k;
                    if (!key(k)) return false;
                    // A repeated key keeps its last value.
                    json& slot = members.try_emplace(std::string(k)).first->second;
                    if (!build(slot)) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (peek() != '}') return fail();
                    ++p_;
                    --depth_;
                    return true;
                }
            }
            case '[': {
                if (!open_container()) return false;
                out = json::array();
                auto& items = out.get_ref<json::array_t&>();
                ws();
                if (peek() == ']') {
                    ++p_;
                    --depth_;
                    return true;
                }
                for (;;) {
                    if (!build(items.emplace_back())) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (peek() != ']') return fail();
                    ++p_;
                    --depth_;
                    return true;
                }
            }
            case '"': {
                std::string text;
                if (!string_value(text)) return false;
                out = std::move(text);
                return true;
            }
            case 't': out = true; return literal("true");
            case 'f': out = false; return literal("false");
            case 'n': out = nullptr; return literal("null");
            default: {
                if (!is_number_start(peek())) return fail();
                Number n;
                if (!number(n)) return false;
                switch (n.kind) {
                    case Number::Kind::Unsigned: out = n.u; break;
                    case Number::Kind::Negative: out = n.i; break;
                    case Number::Kind::NegativeZero: out = -0.0; break;
                    case Number::Kind::Float: out = n.d; break;
                }
                return true;
            }
        }
    }

    // ---- values in their written form ----

    // A plain decimal token of the text: where its point and exponent are.
    struct Decimal {
        bool negative = false;
        std::size_t whole = 0;     // digits before the point
        std::size_t fraction = 0;  // digits after it (0: no point)
        bool exponent = false;
    };

    // Checks the number grammar at p_ and leaves p_ after the token, without
    // computing its value.
    bool decimal(Decimal& d) noexcept {
        d.negative = peek() == '-';
        if (d.negative) ++p_;
        const char* digits = p_;
        if (peek() == '0') ++p_;
        else if (is_digit(peek()))
            while (p_ < end_ && is_digit(*p_)) ++p_;
        else return fail();
        d.whole = static_cast<std::size_t>(p_ - digits);
        if (peek() == '.') {
            ++p_;
            const char* fraction = p_;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            d.fraction = static_cast<std::size_t>(p_ - fraction);
            if (d.fraction == 0) return fail();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (!is_digit(peek())) return fail();
            while (p_ < end_ && is_digit(*p_)) ++p_;
            d.exponent = true;
        }
        return true;
    }

    // Whether a number token is spelled exactly as json_text writes the value
    // the value tree holds for it, so that it can be copied. Integers of up to
    // 18 digits (other than -0) are. So are plain decimals with at most 15
    // significant digits in the fixed-notation range: no other decimal with
    // as few digits reads back to the same double (15 digits always survive
    // a round trip), so theirs are the shortest digits, laid out as the
    // writer lays them out when the fraction has no trailing zero (or is the
    // single zero of a whole number).
    static bool written_as_is(const char* token, const Decimal& d) noexcept {
        if (d.exponent) return false;
        const char* whole = token + (d.negative ? 1 : 0);
        if (d.fraction == 0) return d.whole <= 18 && !(d.negative && *whole == '0');
        const char* fraction = whole + d.whole + 1;
        if (d.fraction > 1 && fraction[d.fraction - 1] == '0') return false;
        const bool single_zero = d.fraction == 1 && fraction[0] == '0';
        if (!(d.whole == 1 && whole[0] == '0')) return d.whole + (single_zero ? 0 : d.fraction) <= 15;
        if (single_zero) return true;
        std::size_t zeros = 0;
        while (fraction[zeros] == '0') ++zeros;
        // Below 1e-5 the writer uses an exponent.
        return zeros <= 4 && d.fraction - zeros <= 15;
    }

    static bool bytes_before(std::string_view a, std::string_view b) noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        return a.size() < b.size();
    }

    enum class Written : std::uint8_t { Done, Failed, Reorder };

    // The value at p_ in its written form, appended to `out`. Most of a value
    // is usually written as it stands, so the text is copied in runs from
    // run_; only white space, number spellings and escapes the writer spells
    // otherwise break a run. Reorder when an object's keys are not in
    // strictly ascending byte order or a key holds an escape: the value must
    // then go through a value tree, which sorts and keeps the last of a
    // repeated key.
    Written written_form(std::string& out) {
        const char* run = p_;
        const auto flush_to = [&](const char* at) { out.append(run, at); };
        // White space is dropped from the run.
        const auto skip_ws = [&] {
            const char* before = p_;
            ws();
            if (p_ != before) {
                flush_to(before);
                run = p_;
            }
        };
        std::size_t open = 0;                                     // containers opened by this call
        std::string_view previous[plan_json::MAX_NESTING_DEPTH];  // last key per open object
        bool in_object[plan_json::MAX_NESTING_DEPTH];
        for (;;) {
            // A value.
            skip_ws();
            switch (peek()) {
                case '{':
                case '[': {
                    const bool object = peek() == '{';
                    if (!open_container()) return Written::Failed;
                    in_object[open] = object;
                    previous[open] = {};
                    ++open;
                    skip_ws();
                    if (peek() == (object ? '}' : ']')) {
                        ++p_;
                        --depth_;
                        --open;
                        break;
                    }
                    if (object) {
                        // First key: read below as any other key.
                        goto key;
                    }
                    continue;  // first element
                }
                case '"': {
                    const char* start = p_;
                    std::string_view raw;
                    bool escaped = false;
                    if (!scan_string(raw, escaped)) return Written::Failed;
                    if (escaped) {
                        flush_to(start);
                        decode(raw, key_buffer_);
                        json_text::append_string(out, key_buffer_);
                        run = p_;
                    }
                    break;
                }
                case 't':
                    if (!literal("true")) return Written::Failed;
                    break;
                case 'f':
                    if (!literal("false")) return Written::Failed;
                    break;
                case 'n':
                    if (!literal("null")) return Written::Failed;
                    break;
                default: {
                    if (!is_number_start(peek())) return fail(), Written::Failed;
                    const char* start = p_;
                    Decimal d;
                    if (!decimal(d)) return Written::Failed;
                    if (!written_as_is(start, d)) {
                        // Read again for its value, as the value tree holds it.
                        p_ = start;
                        Number n;
                        if (!number(n)) return Written::Failed;
                        flush_to(start);
                        switch (n.kind) {
                            case Number::Kind::Unsigned: json_text::append_value(out, json(n.u)); break;
                            case Number::Kind::Negative: json_text::append_value(out, json(n.i)); break;
                            case Number::Kind::NegativeZero: json_text::append_f64(out, -0.0); break;
                            case Number::Kind::Float: json_text::append_f64(out, n.d); break;
                        }
                        run = p_;
                    }
                    break;
                }
            }
            // After a value: the next member or element, or the end of the
            // containers that the value closes.
            for (;;) {
                if (open == 0) {
                    flush_to(p_);
                    return Written::Done;
                }
                skip_ws();
                const bool object = in_object[open - 1];
                if (peek() == ',') {
                    ++p_;
                    if (object) goto key;
                    goto value;
                }
                if (peek() != (object ? '}' : ']')) return fail(), Written::Failed;
                ++p_;
                --depth_;
                --open;
            }
        key : {
            skip_ws();
            if (peek() != '"') return fail(), Written::Failed;
            std::string_view k;
            bool escaped = false;
            if (!scan_string(k, escaped)) return Written::Failed;
            std::string_view& last = previous[open - 1];
            if (escaped || (last.data() != nullptr && !bytes_before(last, k))) return Written::Reorder;
            last = k;
            skip_ws();
            if (peek() != ':') return fail(), Written::Failed;
            ++p_;
        }
        value:;
        }
    }

    bool field(plan_value::PlanValue& out) {
        ws();
        const char* start = p_;
        const std::size_t depth = depth_;
        std::string& text = value_buffer_;  // reused: its room is kept from value to value
        text.clear();
        switch (written_form(text)) {
            case Written::Done:
                if (owner_ && std::string_view(start, static_cast<std::size_t>(p_ - start)) == text)
                    out = plan_value::PlanValue::view_of_written_text({start, text.size()}, owner_);
                else out = plan_value::PlanValue::from_written_text(std::string(text));
                return true;
            case Written::Failed: return fail();
            case Written::Reorder: break;
        }
        p_ = start;
        depth_ = depth;
        json value;
        if (!build(value)) return false;
        out = plan_value::PlanValue(value);
        return true;
    }

    // A record read through a JSON value and its own reader (the positional
    // form and other uncommon spellings).
    template <typename Record>
    bool through_value(Record& out) {
        json value;
        if (!build(value)) return false;
        using playback_plan::read;
        return read(value, out);
    }

    // ---- fields: true when the value has the field's type; a value of
    // another type is still checked as text ----

    bool misfit() { return skip_value() && false; }

    bool read_number(Number& n) {
        ws();
        if (!is_number_start(peek())) return misfit();
        return number(n);
    }
    bool field(std::uint32_t& out) {
        Number n;
        if (!read_number(n)) return false;
        if (n.kind != Number::Kind::Unsigned || n.u > std::numeric_limits<std::uint32_t>::max()) return false;
        out = static_cast<std::uint32_t>(n.u);
        return true;
    }
    bool field(std::uint8_t& out) {
        Number n;
        if (!read_number(n)) return false;
        if (n.kind != Number::Kind::Unsigned || n.u > std::numeric_limits<std::uint8_t>::max()) return false;
        out = static_cast<std::uint8_t>(n.u);
        return true;
    }
    bool field(double& out) {
        Number n;
        if (!read_number(n)) return false;
        out = n.as_double();
        return true;
    }
    bool field(float& out) {
        double d = 0.0;
        if (!field(d)) return false;
        out = plan_json::nearest_float(d);
        return true;
    }
    bool field(std::string& out) {
        ws();
        if (peek() != '"') return misfit();
        return string_value(out);
    }
    bool field(bool& out) {
        ws();
        if (peek() == 't') {
            out = true;
            return literal("true");
        }
        if (peek() == 'f') {
            out = false;
            return literal("false");
        }
        return misfit();
    }
    bool field(json& out) { return build(out); }
    template <typename T>
    bool field(std::optional<T>& out) {
        ws();
        if (peek() == 'n') {
            out.reset();
            return literal("null");
        }
        return field(out.emplace());
    }

    // Calls `member(key)` for every member of the object at p_; `member`
    // reads the value and returns true, or returns false to have it skipped.
    template <typename Member>
    bool members(Member&& member) {
        if (!open_container()) return false;
        ws();
        if (peek() == '}') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            ws();
            std::string_view k;
            if (!key(k)) return false;
            if (!member(k) && !failed_ && !skip_value()) return false;
            if (failed_) return false;
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != '}') return fail();
            ++p_;
            --depth_;
            return true;
        }
    }

    // Reads the array at p_ element by element with `element`; after the
    // first misfit the rest is only checked.
    template <typename T, typename Element>
    bool list(std::vector<T>& out, Element&& element) {
        ws();
        if (peek() != '[') return misfit();
        out.clear();
        if (!open_container()) return false;
        bool fits = true;
        ws();
        if (peek() == ']') {
            ++p_;
            --depth_;
            return true;
        }
        for (;;) {
            if (fits) fits = element(out.emplace_back());
            else skip_value();
            if (failed_) return false;
            ws();
            if (peek() == ',') {
                ++p_;
                continue;
            }
            if (peek() != ']') return fail();
            ++p_;
            --depth_;
            return fits;
        }
    }

    // ---- records ----

    // Every member an event of any kind may hold, read before the kind is
    // known (it may come last); the kind then takes its own members.
    struct AnyEvent {
        enum Field : std::uint8_t {
            EVENT_ID,
            KEY,
            PITCH,
            START_BEATS,
            DURATION_BEATS,
            VELOCITY,
            BUFFER_ID,
            VOICE_ID,
            PLAYBACK_RATE,
            GAIN,
            START_FRAME,
            PAN,
            LEFT_PAN,
            RIGHT_PAN,
            LOOP_START_FRAME,
            LOOP_END_FRAME,
            ENVELOPE,
            FILTER,
            RELEASE_OF,
            FREQUENCY_HZ,
            TIMELINE_START_SECONDS,
            SOURCE_START_SECONDS,
            DURATION_SECONDS,
            REVERSE,
            FADE_IN_SECONDS,
            FADE_OUT_SECONDS,
            CROSSFADE_IN_SECONDS,
            CROSSFADE_OUT_SECONDS,
            ALLOW_DECLICK_IN,
            ALLOW_DECLICK_OUT,
            KIND,
            COUNT
        };
        PlaybackLaneEvent::Sampler sampler;  // its members double as the shared ones
        double frequency_hz = 0.0;
        PlaybackLaneEvent::AudioRegion region;  // only its own members are read into it
        std::string kind;
        FieldStates<COUNT> f;

        bool fits(Field field) const { return f.seen[field] == Seen::Fits; }
        bool no_misfit(Field field) const { return f.seen[field] != Seen::Misfits; }
        bool all_fit(std::initializer_list<Field> fields) const {
            for (Field field : fields)
                if (!fits(field)) return false;
            return true;
        }
    };

    // The member of an event a key names, or COUNT for none. By length first,
    // so that each key is compared with at most a few names.
    static AnyEvent::Field event_field(std::string_view k) noexcept {
        using F = AnyEvent::Field;
        // Compared at the name's own length (the key's is the same), which
        // the compiler turns into a few word compares.
        const auto is = [&k]<std::size_t N>(const char(&name)[N]) { return std::memcmp(k.data(), name, N - 1) == 0; };
        switch (k.size()) {
            case 3:
                if (is("key")) return F::KEY;
                if (is("pan")) return F::PAN;
                break;
            case 4:
                if (is("kind")) return F::KIND;
                if (is("gain")) return F::GAIN;
                break;
            case 5:
                if (is("pitch")) return F::PITCH;
                break;
            case 6:
                if (is("filter")) return F::FILTER;
                break;
            case 7:
                if (is("eventId")) return F::EVENT_ID;
                if (is("voiceId")) return F::VOICE_ID;
                if (is("leftPan")) return F::LEFT_PAN;
                if (is("reverse")) return F::REVERSE;
                break;
            case 8:
                if (is("velocity")) return F::VELOCITY;
                if (is("bufferId")) return F::BUFFER_ID;
                if (is("rightPan")) return F::RIGHT_PAN;
                if (is("envelope")) return F::ENVELOPE;
                break;
            case 9:
                if (is("releaseOf")) return F::RELEASE_OF;
                break;
            case 10:
                if (is("startBeats")) return F::START_BEATS;
                if (is("startFrame")) return F::START_FRAME;
                break;
            case 11:
                if (is("frequencyHz")) return F::FREQUENCY_HZ;
                break;
            case 12:
                if (is("playbackRate")) return F::PLAYBACK_RATE;
                if (is("loopEndFrame")) return F::LOOP_END_FRAME;
                break;
            case 13:
                if (is("durationBeats")) return F::DURATION_BEATS;
                if (is("fadeInSeconds")) return F::FADE_IN_SECONDS;
                break;
            case 14:
                if (is("loopStartFrame")) return F::LOOP_START_FRAME;
                if (is("fadeOutSeconds")) return F::FADE_OUT_SECONDS;
                if (is("allowDeclickIn")) return F::ALLOW_DECLICK_IN;
                break;
            case 15:
                if (is("durationSeconds")) return F::DURATION_SECONDS;
                if (is("allowDeclickOut")) return F::ALLOW_DECLICK_OUT;
                break;
            case 18:
                if (is("sourceStartSeconds")) return F::SOURCE_START_SECONDS;
                if (is("crossfadeInSeconds")) return F::CROSSFADE_IN_SECONDS;
                break;
            case 19:
                if (is("crossfadeOutSeconds")) return F::CROSSFADE_OUT_SECONDS;
                break;
            case 20:
                if (is("timelineStartSeconds")) return F::TIMELINE_START_SECONDS;
                break;
            default: break;
        }
        return F::COUNT;
    }

    bool event_member(std::string_view k, AnyEvent& a) {
        auto& s = a.sampler;
        auto& r = a.region;
        using F = AnyEvent::Field;
        const F i = event_field(k);
        bool fits = false;
        switch (i) {
            case F::KIND: fits = field(a.kind); break;
            case F::EVENT_ID: fits = field(s.event_id); break;
            case F::KEY: fits = field(s.key); break;
            case F::VOICE_ID: fits = field(s.voice_id); break;
            case F::PITCH: fits = field(s.pitch); break;
            case F::START_BEATS: fits = field(s.start_beats); break;
            case F::DURATION_BEATS: fits = field(s.duration_beats); break;
            case F::VELOCITY: fits = field(s.velocity); break;
            case F::BUFFER_ID: fits = field(s.buffer_id); break;
            case F::PLAYBACK_RATE: fits = field(s.playback_rate); break;
            case F::GAIN: fits = field(s.gain); break;
            case F::START_FRAME: fits = field(s.start_frame); break;
            case F::PAN: fits = field(s.pan); break;
            case F::LEFT_PAN: fits = field(s.left_pan); break;
            case F::RIGHT_PAN: fits = field(s.right_pan); break;
            case F::LOOP_START_FRAME: fits = field(s.loop_start_frame); break;
            case F::LOOP_END_FRAME: fits = field(s.loop_end_frame); break;
            case F::ENVELOPE: fits = field(s.envelope); break;
            case F::FILTER: fits = field(s.filter); break;
            case F::RELEASE_OF: fits = field(s.release_of); break;
            case F::FREQUENCY_HZ: fits = field(a.frequency_hz); break;
            case F::TIMELINE_START_SECONDS: fits = field(r.timeline_start_seconds); break;
            case F::SOURCE_START_SECONDS: fits = field(r.source_start_seconds); break;
            case F::DURATION_SECONDS: fits = field(r.duration_seconds); break;
            case F::REVERSE: fits = field(r.reverse); break;
            case F::FADE_IN_SECONDS: fits = field(r.fade_in_seconds); break;
            case F::FADE_OUT_SECONDS: fits = field(r.fade_out_seconds); break;
            case F::CROSSFADE_IN_SECONDS: fits = field(r.crossfade_in_seconds); break;
            case F::CROSSFADE_OUT_SECONDS: fits = field(r.crossfade_out_seconds); break;
            case F::ALLOW_DECLICK_IN: fits = field(r.allow_declick_in); break;
            case F::ALLOW_DECLICK_OUT: fits = field(r.allow_declick_out); break;
            case F::COUNT: return false;
        }
        a.f.put(i, fits);
        return true;
    }

    // The event of the kind named, from the members read; false when the kind
    // is missing or unknown or one of its members is missing or misfits.
    static bool settle_event(AnyEvent& a, PlaybackLaneEvent& out) {
        using F = AnyEvent::Field;
        if (!a.fits(F::KIND)) return false;
        auto& s = a.sampler;
        if (a.kind == "sampler") {
            if (!a.all_fit({F::EVENT_ID, F::KEY, F::PITCH, F::START_BEATS, F::DURATION_BEATS, F::VELOCITY, F::BUFFER_ID,
                            F::VOICE_ID, F::PLAYBACK_RATE}))
                return false;
            for (F optional : {F::GAIN, F::START_FRAME, F::PAN, F::LEFT_PAN, F::RIGHT_PAN, F::LOOP_START_FRAME,
                               F::LOOP_END_FRAME, F::ENVELOPE, F::FILTER, F::RELEASE_OF})
                if (!a.no_misfit(optional)) return false;
            out.value = std::move(s);
            return true;
        }
        if (a.kind == "synth") {
            if (!a.all_fit({F::EVENT_ID, F::KEY, F::PITCH, F::START_BEATS, F::DURATION_BEATS, F::VELOCITY, F::VOICE_ID,
                            F::FREQUENCY_HZ}))
                return false;
            PlaybackLaneEvent::Synth e;
            e.event_id = std::move(s.event_id);
            e.key = std::move(s.key);
            e.pitch = s.pitch;
            e.start_beats = s.start_beats;
            e.duration_beats = s.duration_beats;
            e.velocity = s.velocity;
            e.voice_id = s.voice_id;
            e.frequency_hz = a.frequency_hz;
            out.value = std::move(e);
            return true;
        }
        if (a.kind == "audioRegion") {
            // The region's gain is required: null does not stand for absent.
            if (!a.all_fit({F::EVENT_ID, F::KEY, F::BUFFER_ID, F::VOICE_ID, F::TIMELINE_START_SECONDS,
                            F::SOURCE_START_SECONDS, F::DURATION_SECONDS, F::GAIN, F::REVERSE, F::FADE_IN_SECONDS,
                            F::FADE_OUT_SECONDS, F::CROSSFADE_IN_SECONDS, F::CROSSFADE_OUT_SECONDS, F::ALLOW_DECLICK_IN,
                            F::ALLOW_DECLICK_OUT}) ||
                !s.gain)
                return false;
            auto& e = a.region;
            e.event_id = std::move(s.event_id);
            e.key = std::move(s.key);
            e.buffer_id = s.buffer_id;
            e.voice_id = s.voice_id;
            e.gain = *s.gain;
            out.value = std::move(e);
            return true;
        }
        return false;
    }

    bool lane_event(PlaybackLaneEvent& out) {
        ws();
        if (peek() != '{') return through_value(out);
        AnyEvent a;
        const bool ok = members([&](std::string_view k) { return event_member(k, a); });
        return ok && settle_event(a, out);
    }

    bool event_lane(PlaybackEventLane& out) {
        ws();
        if (peek() != '{') return through_value(out);
        FieldStates<5> f;
        const bool ok = members([&](std::string_view k) {
            if (k == "clipId") f.put(0, field(out.clip_id));
            else if (k == "contentOffsetBeats") f.put(1, field(out.content_offset_beats));
            else if (k == "startBeat") f.put(2, field(out.start_beat));
            else if (k == "lengthBeats") f.put(3, field(out.length_beats));
            else if (k == "events") f.put(4, list(out.events, [this](PlaybackLaneEvent& e) { return lane_event(e); }));
            else return false;
            return true;
        });
        return ok && f.complete(5);
    }

    bool track(PlaybackPlanTrack& out) {
        ws();
        if (peek() != '{') return through_value(out);
        FieldStates<11> f;
        const bool ok = members([&](std::string_view k) {
            if (k == "trackId") f.put(0, field(out.track_id));
            else if (k == "engineTrackId") f.put(1, field(out.engine_track_id));
            else if (k == "gain") f.put(2, field(out.gain));
            else if (k == "pan") f.put(3, field(out.pan));
            else if (k == "mute") f.put(4, field(out.mute));
            else if (k == "solo") f.put(5, field(out.solo));
            else if (k == "effects") f.put(6, list(out.effects, [this](json& e) { return build(e); }));
            else if (k == "latencySamples") f.put(7, field(out.latency_samples));
            else if (k == "pdcDelaySeconds") f.put(8, field(out.pdc_delay_seconds));
            else if (k == "instrument") {
                playback_plan::PlaybackInstrumentProgram program;
                const bool fits = through_value(program);
                if (fits) out.instrument = std::move(program);
                f.put(9, fits);
            } else if (k == "eventLanes")
                f.put(10, list(out.event_lanes, [this](PlaybackEventLane& lane) { return event_lane(lane); }));
            else return false;
            return true;
        });
        // Fields 7 and 8 are optional: missing reads as absent.
        if (!ok) return false;
        for (std::size_t i = 0; i < 11; ++i)
            if (f.seen[i] == Seen::Misfits || (i != 7 && i != 8 && f.seen[i] == Seen::Missing)) return false;
        return true;
    }

    bool plan_record(PlaybackPlan& out) {
        if (peek() != '{') return through_value(out);
        FieldStates<6> f;
        const bool ok = members([&](std::string_view k) {
            if (k == "schemaVersion") f.put(0, field(out.schema_version));
            else if (k == "engineAbiVersion") f.put(1, field(out.engine_abi_version));
            else if (k == "revisionId") f.put(2, field(out.revision_id));
            else if (k == "tempoMap") {
                json value;
                f.put(3, build(value) &&
                             plan_json::read_array_with(value, out.tempo_map, playback_plan::read_tempo_segment));
            } else if (k == "tracks") f.put(4, list(out.tracks, [this](PlaybackPlanTrack& t) { return track(t); }));
            else if (k == "automationLanes") {
                json value;
                f.put(5, build(value) && automation_json::read_lanes(value, out.automation_lanes));
            } else return false;
            return true;
        });
        // automationLanes (field 5) defaults to an empty list.
        return ok && f.complete(5);
    }

    const char* p_;
    const char* end_;
    bool failed_ = false;
    std::size_t depth_ = 0;              // containers open around p_
    std::shared_ptr<const void> owner_;  // holds the text alive, when given
    std::string key_buffer_;
    std::string value_buffer_;
};

}  // namespace

std::optional<PlaybackPlan> read_plan_text(std::string_view text) { return Reader(text, nullptr).document(); }

std::optional<PlaybackPlan> read_plan_text(std::string_view text, std::shared_ptr<const void> owner) {
    return Reader(text, std::move(owner)).document();
}

}  // namespace plan_text_reader
