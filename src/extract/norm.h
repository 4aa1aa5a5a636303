// The one text normalisation applied alike to indexed names, indexed text and queries, so that both
// sides meet. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::extract {

// Unicode NFKC, CR LF and lone CR turned into LF, NUL removed. Ill-formed UTF-8 becomes U+FFFD.
std::string norm(std::string_view text);

}  // namespace quarvel::extract
