// Pair tokens of the bigram index mode: every two adjacent characters of the lower-cased text form
// one token "x<hex>y<hex>". Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::index {

// "Ab" gives "x61y62"; "a b" gives "x61y20 x20y62"; fewer than two characters give "".
// Lower-casing is Unicode's simple (one-to-one) mapping, so every character keeps its place; the
// same mapping serves names, bodies and query terms.
std::string bi_tokens(std::string_view text);

}  // namespace quarvel::index
