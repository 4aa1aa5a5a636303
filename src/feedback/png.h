// The screenshot's PNG writer (IHDR, one IDAT at zlib level 6, IEND) and the blank-picture test.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarvel::feedback {

// The PNG file of a picture given as BGRA rows from the top down (the fourth byte is dropped).
// Throws Failure("ImageError") when the buffer does not match the size or compression fails.
std::string png(int width, int height, std::string_view bgra);

// Whether the picture looks blank: about 400 sampled pixels all of one colour.
bool blank(std::string_view bgra, int width, int height);

}  // namespace quarvel::feedback
