#include "agent_records/display_text.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/unicode.hpp"

namespace nrv::agent {

bool is_hidden_character(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x00AD:  // soft hyphen
        case 0x061C:  // Arabic letter mark
        case 0x180E:  // Mongolian vowel separator
        case 0x2028:  // line separator
        case 0x2029:  // paragraph separator
        case 0xFEFF:  // zero-width no-break space
            return true;
        default:
            break;
    }
    return (c >= 0x200B && c <= 0x200F) ||  // zero-width characters, LRM, RLM
           (c >= 0x202A && c <= 0x202E) ||  // embeddings and overrides
           (c >= 0x2060 && c <= 0x2064) ||  // word joiner, invisible operators
           (c >= 0x2066 && c <= 0x2069) ||  // isolates
           (c >= 0xFFF9 && c <= 0xFFFB);    // interlinear annotation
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
            // Every hidden character lies in the Basic Multilingual Plane: one escape each.
            char buf[12];  // room for any code point's digits, though four are written
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(*cp));
            out += buf;
        } else {
            out.append(json_text.substr(begin, pos - begin));
        }
    }
    return out;
}

std::string summarize_display_text(std::string_view text, std::size_t max_chars) {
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
    if (units.empty()) return "-";
    std::string out;
    std::size_t n = std::min(units.size(), max_chars);
    for (std::size_t i = 0; i < n; ++i) out += units[i];
    if (n < units.size()) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "...";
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
