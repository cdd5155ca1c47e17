#include "agent_records/display_text.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/unicode.hpp"

namespace nrv::agent {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Ascending and apart, so the search stops at the first range that begins above the character.
// Every default-ignorable code point (Unicode's Default_Ignorable_Code_Point: soft hyphen,
// joiners and zero-width characters, direction marks, embeddings, overrides and isolates, the
// Hangul fillers, variation selectors, tags and the code points kept for more of them), and the
// line and paragraph separators and interlinear annotation characters, which break or hide a
// line without showing themselves.
constexpr Range HIDDEN[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C}, {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x2028, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

}  // namespace

bool is_hidden_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    for (const auto& r : HIDDEN) {
        if (c < r.first) return false;
        if (c <= r.last) return true;
    }
    return false;
}

std::string visible_text(std::string_view text, bool keep_line_breaks) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(text, pos);
        if (!cp) {
            core::append_utf8(out, 0xFFFD);
            continue;
        }
        char32_t c = *cp;
        if (c == '\n' && keep_line_breaks) {
            out.push_back('\n');
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_hidden_character(c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(text.substr(begin, pos - begin));
        }
    }
    return out;
}

std::string escape_hidden_in_json(std::string_view json_text) {
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t pos = 0; pos < json_text.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(json_text, pos);
        // Below U+0020 a JSON writer has escaped every character inside strings already; what
        // is left there is the white space between tokens.
        if (cp && *cp >= 0x7F && is_hidden_character(*cp)) {
            // A character beyond the Basic Multilingual Plane (the tags) is a surrogate pair.
            unsigned c = *cp;
            char buf[24];  // room for any value's digits, though four are written each
            if (c < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
            else
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + ((c - 0x10000) >> 10),
                              0xDC00 + ((c - 0x10000) & 0x3FF));
            out += buf;
        } else {
            out.append(json_text.substr(begin, pos - begin));
        }
    }
    return out;
}

Summary summarize(std::string_view text, std::size_t max_chars) {
    // The shown characters, white space runs collapsed to one blank and none at either end.
    std::vector<std::string> units;
    bool blank_pending = false;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t begin = pos;
        auto cp = core::next_code_point(text, pos);
        if (cp && core::is_unicode_white_space(*cp)) {
            blank_pending = !units.empty();
            continue;
        }
        if (blank_pending) units.emplace_back(" ");
        blank_pending = false;
        units.push_back(visible_text(text.substr(begin, pos - begin)));
    }
    if (units.empty()) return {"-", false};
    Summary out;
    std::size_t n = std::min(units.size(), max_chars);
    for (std::size_t i = 0; i < n; ++i) out.text += units[i];
    if (n < units.size()) {
        while (!out.text.empty() && out.text.back() == ' ') out.text.pop_back();
        out.text += "...";
        out.cut = true;
    }
    return out;
}

std::size_t json_escaped_length(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            n += 1;
    }
    return n;
}

}  // namespace nrv::agent
