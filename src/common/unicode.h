// UTF-8 helpers shared by every subsystem: validity, repair, counting and cutting by code point,
// Unicode-aware trimming and lower-casing. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart.
std::string to_valid_utf8(std::string_view s);

// Number of code points in well-formed UTF-8 `s`.
std::size_t count_chars(std::string_view s);

// The first `n` code points of well-formed UTF-8 `s` (all of it when shorter).
std::string_view head_chars(std::string_view s, std::size_t n);

// `s` without leading and trailing Unicode white space (U+3000 included).
std::string_view trim(std::string_view s);

// Full Unicode lower-case mapping (root locale).
std::string to_lower(std::string_view s);

// Appends code point `c` to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

// UTF-8 to code points (ill-formed sequences become U+FFFD) and back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// The items joined by `sep`.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// A size for people: "512 B", "3.4 KB", "120.5 MB".
std::string size_text(std::int64_t bytes);

}  // namespace quarvel
