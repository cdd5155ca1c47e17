#pragma once
// UTF-8 validation and decoding, and the Unicode White_Space property.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nrv::core {

// The 25 code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos`; on success advances `pos`. Returns nothing for an ill-formed
// sequence and then advances `pos` past its maximal subpart (at least one byte).
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// Replaces every maximal ill-formed subpart by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Code points of valid UTF-8 text; ill-formed subparts count one each.
bool contains_unicode_white_space(std::string_view text);
std::string_view trim_unicode_white_space(std::string_view text);

// The C0 controls (U+0000 to U+001F), DEL and the C1 controls (U+0080 to U+009F).
bool is_control_character(char32_t c);
// Whether the text holds one; ill-formed subparts are not control characters.
bool contains_control_character(std::string_view text);
// Empty or white space only; stops at the first other character, so a long text costs nothing.
bool is_blank(std::string_view text);

// Length in UTF-16 code units (astral characters count two); ill-formed subparts count one.
std::size_t utf16_length(std::string_view text);

void append_utf8(std::string& out, char32_t c);

// Full Unicode lower-casing (special casings included), as the platform's Unicode tables have it.
std::string unicode_lowercase(std::string_view text);

}  // namespace nrv::core
