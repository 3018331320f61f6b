/*
 * Helpers for text that commands read and print. Everything that cares about characters goes
 * through step_at, which reads one UTF-8 sequence by the standard's table of well-formed bytes;
 * validation, strict and lossy decoding, trimming, splitting at white space, counting characters
 * and escaping for display are all built on it. Line, field and list splitting, hex output and
 * decimal parsing work on bytes alone. The only shared state is the constant digit table kHex, so
 * calls can come in any order.
 */
#include "utils/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {

// Outcome of reading one UTF-8 sequence at a position.
struct Step {
    // Incomplete means the input ended inside a sequence that was valid so far; Invalid means a
    // byte broke the table.
    enum Kind { Ok, Invalid, Incomplete } kind;
    std::size_t length;  // bytes of the character, or of the maximal ill-formed subpart
    char32_t cp;         // the scalar value when kind == Ok
};

// Both bounds are inclusive.
bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Reads one sequence following the well-formed byte table of the Unicode standard.
// An ill-formed sequence reports the length of its maximal subpart: the longest
// prefix of a well-formed sequence, or one byte when the lead byte itself is bad.
Step step_at(std::string_view s, std::size_t i) {
    // Callers keep i below s.size(). Every outcome has a length of at least 1, so the callers'
    // loops always advance.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {Step::Ok, 1, b0};

    std::size_t need;  // continuation bytes after the lead
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    char32_t cp;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so they are not leads. For "é" (C3
    // A9), cp starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    if (in(b0, 0xC2, 0xDF)) {
        need = 1; cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 2; cp = b0 & 0x0F;
        // Only the first continuation byte has a narrowed range; the later ones always take 0x80
        // to 0xBF.
        if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
        else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;        // no overlong forms
        else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        // Continuation bytes used as leads (0x80 to 0xBF) and 0xF5 to 0xFF are one bad byte each.
        return {Step::Invalid, 1, 0};
    }

    for (std::size_t k = 1; k <= need; ++k) {
        // The length is the lead plus the continuations already accepted. Example: E2 82 at the
        // end gives Incomplete with length 2.
        if (i + k >= s.size()) return {Step::Incomplete, k, 0};
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
        // The offending byte is not counted, so the caller reads it again as a lead. Example: E2
        // 41 gives Invalid with length 1, then 'A' is read as Ok.
        if (!ok) return {Step::Invalid, k, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {Step::Ok, need + 1, cp};
}

// These are the code points of Unicode's White_Space property: tab to carriage return, space, NEL,
// no-break space and the wider spaces.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space character at i, or 0 when there is none (bad bytes never count).
std::size_t space_at(std::string_view s, std::size_t i) {
    const Step st = step_at(s, i);
    return st.kind == Step::Ok && is_white_space(st.cp) ? st.length : 0;
}

// Lowercase digits, used by append_hex_byte, hex16 and escape_bytes.
const char kHex[] = "0123456789abcdef";

// Example: 0x1B is written as \x1b.
void append_hex_byte(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The text must be exactly these groups of hex digits with one separator between them, and nothing
// more. With groups {2,2} and ':', "ab:CD" passes, while "ab:CD:" and "abCD" fail. An empty list
// of groups matches only empty text.
bool is_hex_groups(std::string_view text, std::initializer_list<std::size_t> groups, char separator) {
    std::size_t at = 0;
    for (std::size_t length : groups) {
        if (at > 0) {
            if (at >= text.size() || text[at] != separator) return false;
            ++at;
        }
        // at never exceeds text.size() here, so the subtraction cannot wrap.
        if (text.size() - at < length) return false;
        for (std::size_t i = 0; i < length; ++i)
            if (!is_hex_digit(text[at + i])) return false;
        at += length;
    }
    return at == text.size();
}

// The result always has 16 lowercase digits with leading zeros: 255 gives "00000000000000ff".
std::string hex16(std::uint64_t value) {
    std::string out(16, '0');
    for (std::size_t i = 16; i-- > 0; value >>= 4) out[i] = kHex[value & 0xF];
    return out;
}

// Writes c in one to four bytes according to its size. Example: 0xE9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lines end at "\n" or "\r\n". A final line ending adds no empty line, and empty text gives no
// lines. "a\n\nb" gives "a", "", "b".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

// Unlike split_list, there is no trimming and no dropping of pieces. There is always at least one
// piece: empty text gives one empty piece, and "a::b" with ':' gives "a", "", "b".
std::vector<std::string> split_at(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// On success the bytes come back unchanged. Otherwise the message names the kind of the first bad
// sequence and its starting index.
Result<std::string> decode_utf8_strict(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = step_at(bytes, i);
        if (st.kind == Step::Invalid)
            return fail("invalid utf-8 sequence of " + std::to_string(st.length) + " bytes from index " +
                        std::to_string(i));
        if (st.kind == Step::Incomplete)
            return fail("incomplete utf-8 byte sequence from index " + std::to_string(i));
        i += st.length;
    }
    return std::string(bytes);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, eight bytes at a time: most text is nothing else.
        std::uint64_t word;
        if (bytes.size() - i >= sizeof word) {
            // memcpy reads the eight bytes without any alignment requirement.
            std::memcpy(&word, bytes.data() + i, sizeof word);
            // A zero result means none of the eight bytes has its high bit set, so all of them are
            // ASCII.
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const Step st = step_at(bytes, i);
        if (st.kind != Step::Ok) return false;
        i += st.length;
    }
    return true;
}

// Each maximal ill-formed subpart becomes one U+FFFD. Example: "a" E2 82 at the end is Incomplete
// with length 2, so the result is "a" followed by one replacement character.
std::string decode_utf8_lossy(std::string_view bytes) {
    // Valid runs are only measured, then copied whole: ASCII eight bytes at a time, other
    // characters through step_at. Only a bad sequence ends a run.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    const char* const p = bytes.data();
    const std::size_t n = bytes.size();
    std::string out;
    std::size_t run = 0;  // start of the valid run not copied yet
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            const std::uint64_t high = word & kHighBits;
            if (high == 0) {
                i += 8;
                continue;
            }
            // Skip the ASCII bytes before the first one with its high bit set.
            if constexpr (std::endian::native == std::endian::little) i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
            else i += static_cast<std::size_t>(std::countl_zero(high)) / 8;
        } else if (static_cast<unsigned char>(p[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step st = step_at(bytes, i);
        if (st.kind != Step::Ok) {
            // Reserved on the first replacement only; the extra two bytes cover one replacement
            // that is longer than the byte it stands for.
            if (out.empty()) out.reserve(n + 2);
            out.append(p + run, i - run);
            out += "\xEF\xBF\xBD";
            // run is at least 1 after any replacement, which is what the run == 0 test below
            // relies on.
            run = i + st.length;
        }
        i += st.length;
    }
    if (run == 0) return std::string(bytes);  // nothing was replaced
    out.append(p + run, n - run);
    return out;
}

// Ill-formed bytes are never white space, so they stay in the result.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    // Walk forward so multi-byte characters are never cut; remember where the last
    // non-space character ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        const Step st = step_at(text, i);
        const bool space = st.kind == Step::Ok && is_white_space(st.cp);
        i += st.length;
        // end moves past each character that is not white space, so trailing spaces are dropped
        // and a multi-byte character is never cut.
        if (!space) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

// Each piece is trimmed and empty ones are dropped: " a, ,b " with ',' gives "a" and "b".
std::vector<std::string> split_list(std::string_view text, char separator) {
    std::vector<std::string> list;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        std::string piece = trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (!piece.empty()) list.push_back(std::move(piece));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return list;
}

// A run of white space of any length separates two pieces. Ill-formed bytes stay inside the
// pieces.
std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    bool in_piece = false;
    for (std::size_t i = 0; i < text.size();) {
        const Step st = step_at(text, i);
        if (st.kind == Step::Ok && is_white_space(st.cp)) {
            if (in_piece) pieces.push_back(std::move(current));
            current.clear();
            in_piece = false;
        } else {
            current.append(text.substr(i, st.length));
            in_piece = true;
        }
        i += st.length;
    }
    if (in_piece) pieces.push_back(std::move(current));
    return pieces;
}

// Skips leading white space, then takes everything up to the next white-space character. A blank
// line gives an empty token.
std::string first_token(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t n = space_at(line, i);
        if (n == 0) break;
        i += n;
    }
    const std::size_t start = i;
    while (i < line.size() && space_at(line, i) == 0) i += step_at(line, i).length;
    return std::string(line.substr(start, i - start));
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    // Ill-formed bytes count as the replacement characters they would become.
    std::size_t n = 0;
    // step_at's length steps over a whole character, or over one ill-formed subpart that counts as
    // one.
    for (std::size_t i = 0; i < text.size(); i += step_at(text, i).length) ++n;
    return n;
}

// The width is counted in characters, not bytes: "é" padded to width 3 gets two spaces.
std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

// The result is quoted. Ill-formed bytes are written as \xNN each, and the usual escapes are used
// for quotes, backslashes, \n, \r, \t and NUL. Example: a, ", 0x01 gives "a\"\x01" with its
// quotes.
std::string escape_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size();) {
        const Step st = step_at(bytes, i);
        if (st.kind != Step::Ok) {
            for (std::size_t k = 0; k < st.length; ++k) append_hex_byte(out, static_cast<unsigned char>(bytes[i + k]));
            i += st.length;
            continue;
        }
        const char32_t c = st.cp;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Any other C0 control and DEL is written as \xNN.
                if (c < 0x20 || c == 0x7F) {
                    append_hex_byte(out, static_cast<unsigned char>(c));
                } else if (c >= 0x80 && c <= 0x9F) {
                    // C1 controls would act on the terminal; show their code point.
                    out += "\\u{";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    out += "}";
                } else {
                    append_utf8(out, c);
                }
        }
        i += st.length;
    }
    out += '"';
    return out;
}

// Checks bytes, not characters: only C0 controls and DEL count, and a byte of 0x80 or above is
// never a control here.
bool holds_control_character(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Bytes other than C0 controls and DEL pass through as they are, including bytes that are not
// valid UTF-8.
std::string visible_controls(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7f) append_hex_byte(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

// Each name is quoted and escaped by escape_bytes. An empty vector gives "[]".
std::string list_notation(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += escape_bytes(names[i]);
    }
    return out + "]";
}

// Accepts one optional '+' and then decimal digits only, so empty text, "+" alone, '-' and spaces
// all give absent. The value is checked against max after each digit: "+42" with max 40 gives
// absent once the second digit is read.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return value;
}

}  // namespace qm
