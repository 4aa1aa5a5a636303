// "Why is this file (not) found?": for any path, why it is or is not in the index, answered from
// the settings, the file's metadata and the index, never from the file's content. Safe from any
// thread; each call uses the connection it is given.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "index/database.h"
#include "settings/settings.h"

namespace quarvel::index {

// The answer for `path` (an absolute, normalised path text): `reason`, a word for programs (see
// explain.cc for the list), `message`, the Japanese sentence for the user, and what is known of
// it: `root` (the registered folder that holds it), and for a file in the index `id`, `kind`,
// `size`, `chars`, `indexed`, `status` and `note`. Throws DatabaseError when the index cannot be read.
nlohmann::json explain(const settings::Settings& cfg, Con& con, const std::string& path);

}  // namespace quarvel::index
