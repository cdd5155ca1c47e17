/*
 * Decodes UTF-8 strictly and answers questions about text on top of that. next_code_point is the
 * single decoder: the scanning functions call it until the position reaches the end, which
 * terminates because each call moves forward by at least one byte. They differ in what an
 * ill-formed sequence means to them: validation stops there, the searches pass over it, trimming
 * and the blank test take it for text, and the lossy copy replaces it.
 */
#include "core/unicode.hpp"

#include <glib.h>

namespace nrv::core {

// The 14 listed cases and the 11 code points from U+2000 to U+200A make up the 25. U+200B, the
// zero width space, is not among them.
bool is_unicode_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// `pos` must be below s.size(), since the first byte is read unchecked. E2 82 AC starts with cp =
// 0x02, becomes 0x82 after the second byte and 0x20AC after the third.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& pos) {
    const auto n = s.size();
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int len;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        // Below A0 the value would fit in two bytes, an overlong form.
        if (b0 == 0xE0) lo = 0xA0;
        // Stops at U+D7FF and so keeps out the surrogates U+D800 to U+DFFF.
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        // Below 90 the value would be under U+10000 and fit in three bytes.
        if (b0 == 0xF0) lo = 0x90;
        // Above 8F the value would pass U+10FFFF, the last code point.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or F5 to FF can start nothing and counts as one
        // ill-formed byte.
        ++pos;
        return std::nullopt;
    }
    std::size_t i = pos + 1;
    for (int k = 1; k < len; ++k, ++i) {
        // Text that ends inside a sequence makes one ill-formed subpart of all that was read.
        if (i >= n) {
            pos = i;
            return std::nullopt;
        }
        unsigned char b = byte(i);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // In E2 82 41 the position stops at 41, so the next call still decodes the letter A.
        if (b < l || b > h) {
            // The maximal subpart ends before the byte that broke the sequence.
            pos = i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Fast path for ASCII runs.
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!next_code_point(s, pos)) return false;
    }
    return true;
}

// Does not check `c`: the caller must pass a code point that is no surrogate and not above
// U+10FFFF. U+20AC gives E2 (E0 | 2), 82 (80 | 02) and AC (80 | 2C).
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        if (auto cp = next_code_point(s, pos)) {
            out.append(s.substr(start, pos - start));
        } else {
            // The three bytes of U+FFFD; one bad byte thus grows to three, and the result can
            // outgrow the reserved size.
            out.append("\xEF\xBF\xBD");
        }
    }
    return out;
}

bool contains_unicode_white_space(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto cp = next_code_point(s, pos);
        if (cp && is_unicode_white_space(*cp)) return true;
    }
    return false;
}

bool is_control_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool contains_control_character(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto cp = next_code_point(s, pos);
        if (cp && is_control_character(*cp)) return true;
    }
    return false;
}

// The result is a view into `s` and lives no longer than its bytes. For "  a b " `first` is 2 and
// `last_end` ends at 5, which gives "a b"; the inner space stays because a later character moves
// `last_end` past it.
std::string_view trim_unicode_white_space(std::string_view s) {
    std::size_t pos = 0, first = std::string_view::npos, last_end = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        auto cp = next_code_point(s, pos);
        if (!cp || !is_unicode_white_space(*cp)) {
            if (first == std::string_view::npos) first = start;
            last_end = pos;
        }
    }
    if (first == std::string_view::npos) return s.substr(0, 0);
    return s.substr(first, last_end - first);
}

bool is_blank(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto cp = next_code_point(s, pos);
        if (!cp || !is_unicode_white_space(*cp)) return false;
    }
    return true;
}

std::size_t utf16_length(std::string_view s) {
    std::size_t pos = 0, units = 0;
    while (pos < s.size()) {
        auto cp = next_code_point(s, pos);
        // Code points from U+10000 up need a surrogate pair: U+1F600 counts 2, U+20AC counts 1.
        units += (cp && *cp >= 0x10000) ? 2 : 1;
    }
    return units;
}

std::string unicode_lowercase(std::string_view text) {
    // g_utf8_strdown expects valid UTF-8; repair first so no input is lost silently.
    std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    // GLib allocates the result, so it is copied and then released with g_free.
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

}  // namespace nrv::core
