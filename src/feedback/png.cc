/*
 * Turns a raw BGRA picture into a PNG file held in a string, and samples such a picture to tell
 * whether it is one flat colour. The pixels are rewritten as RGB rows, compressed as one block and
 * wrapped in chunks that carry their own length and checksum.
 */
#include "feedback/png.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "common/failure.h"

namespace quarvel::feedback {
namespace {

// Most significant byte first, as PNG stores its numbers: 800 becomes 00 00 03 20.
void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& out, const char* type, std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type, 4);
  typed += data;
  out += typed;
  // The checksum covers type and data but not the length, hence the joined `typed`.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(typed.data()), typed.size());
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::string png(int width, int height, std::string_view bgra) {
  if (width <= 0 || height <= 0 || bgra.size() != static_cast<std::size_t>(width) * height * 4) {
    throw Failure("ImageError", "画素の数が大きさと合いません");
  }
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 3));
  for (int y = 0; y < height; ++y) {
    // The row's filter type, 0 for none; without it a decoder would take the first colour byte for
    // one.
    raw += '\0';
    const char* row = bgra.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      raw += row[x * 4 + 2];
      raw += row[x * 4 + 1];
      raw += row[x * 4];
    }
  }
  // Capacity going in, real length coming out of compress2.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 6) != Z_OK) {
    throw Failure("ImageError", "画像を圧縮できません");
  }
  packed.resize(size);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  // 8 bits per channel, colour type 2 (RGB). The explicit length keeps the zero bytes, at which a
  // plain literal would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

bool blank(std::string_view bgra, int width, int height) {
  const std::size_t pixels = static_cast<std::size_t>(std::max(0, width)) * std::max(0, height);
  if (pixels == 0 || bgra.size() < pixels * 4) return true;
  // 1920 x 1080 gives a step of 5184 and 400 samples; small pictures are read at every fourth
  // pixel.
  const std::size_t step = std::max<std::size_t>(4, pixels / 400);
  const std::size_t last = (pixels - 1) * 4;
  for (std::size_t i = 0; i * 4 < last; i += step) {
    const std::size_t at = i * 4;
    if (bgra[at] != bgra[0] || bgra[at + 1] != bgra[1] || bgra[at + 2] != bgra[2]) return false;
  }
  return true;
}

}  // namespace quarvel::feedback
