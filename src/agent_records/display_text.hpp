#pragma once
// Texts shown to a person who decides about a request (host, command, prompt summary,
// destination), and the prompt-size rule the window, nrv and nrv_mcp share.
//
// What is shown must be what runs: control characters, escape sequences and the characters that
// reorder or hide text (bidirectional controls and every other default-ignorable code point:
// zero-width characters, fillers, variation selectors, tags) are shown as visible escapes such
// as "\u{1B}", "\u{202E}" or "\u{E0041}" instead of being obeyed, dropped or blanked. The
// window's page shows them the same way.
#include <cstddef>
#include <string>
#include <string_view>

namespace nrv::agent {

// True for the characters visible_text escapes.
bool is_hidden_character(char32_t c);

// Every hidden character as "\u{XXXX}" (upper-case hexadecimal, no leading zeros), a tab as
// "\t", a carriage return as "\r", and a line feed as "\n" unless `keep_line_breaks`. Bytes that
// are not UTF-8 show as U+FFFD. Nothing else changes.
std::string visible_text(std::string_view text, bool keep_line_breaks = false);

// JSON text (as a JSON writer made it, so characters below U+0020 are escaped already) with
// every other hidden character written as a \uXXXX escape: the value it encodes is the same,
// and a terminal that shows the text sees the escape instead of obeying the character.
std::string escape_hidden_in_json(std::string_view json_text);

// One line of at most `max_chars` characters (then "..."): white space (line breaks included)
// collapsed to single blanks, every other character as visible_text shows it, trimmed; "-" when
// nothing is left. For a command, whose line breaks matter, pass visible_text(command).
struct Summary {
    std::string text;
    bool cut = false;  // characters were left out, and the text ends in "..."
};
Summary summarize(std::string_view text, std::size_t max_chars = 80);
inline std::string summarize_display_text(std::string_view text, std::size_t max_chars = 80) {
    return summarize(text, max_chars).text;
}

// A prompt holds at most 49152 bytes as UTF-8 and also once escaped for a JSON string.
inline constexpr std::size_t PROMPT_MAX_BYTES = 49152;
inline constexpr std::size_t PROMPT_MAX_ESCAPED_BYTES = 49152;

// The length of the text as the body of a JSON string (without the quotes): '"', '\\' and
// \b \f \n \r \t take two bytes, other characters below U+0020 six, everything else its bytes.
std::size_t json_escaped_length(std::string_view text);

}  // namespace nrv::agent
