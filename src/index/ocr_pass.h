// The OCR pass of the index run: PDF files whose pages hold no text layer and, when `ocr_images`
// is on, image files, read as pictures by the OCR engine one page at a time after every other
// file. Pages read are kept in the index as they are done, so a stopped pass goes on where it
// stopped; a file is read again only when it changes. Runs on the index worker thread with the
// run's connection.
#pragma once

#include <cstdint>
#include <string>

#include "index/database.h"
#include "index/indexer.h"
#include "settings/settings.h"

namespace quarvel::index {

// "画像から読み取った文字です（N ページ）": the note of a file whose text was read from pictures.
std::string ocr_note(std::int64_t pages);
// The note of a file in whose pictures the engine found no text.
std::string ocr_nothing_note(std::int64_t pages);

// Reads and saves every file waiting for the pass, each committed on its own, every page kept as
// soon as it is read. Stops between pages when the run is asked to stop. Returns a line for the
// run's closing message when files wait but the engine is not installed (then nothing is read and
// nothing is marked), else empty text.
std::string index_ocr(Indexer& ix, Con& con, const settings::Settings& cfg);

}  // namespace quarvel::index
