// The compound files of the readers module, read by libgsf.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <mutex>

#include "common/failure.h"
#include "extract/compound_file.h"
#include "extract/readers_module.h"

namespace quarvel::extract {
namespace {

// The one text for files that do not open and for streams that cannot be read; the detail of the
// Failure tells the cases apart.
constexpr std::string_view NOT_COMPOUND =
    "古い Office の形式として開けません（壊れているか、形式が違います）";

// Lets unique_ptr give back a GObject reference, for inputs and infiles alike.
struct Unref {
  void operator()(void* object) const noexcept {
    if (object) g_object_unref(object);
  }
};

// Takes over `error` and frees it once the text is copied; null gives an empty text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "";
  if (error) g_error_free(error);
  return text;
}

class GsfStream final : public CompoundStream {
 public:
  // Takes over the caller's reference and does not add one.
  explicit GsfStream(GsfInput* input) : input_(input) {}
  std::uint64_t size() const override {
    return static_cast<std::uint64_t>(gsf_input_size(input_.get()));
  }
  void read_at(std::uint64_t offset, void* out, std::size_t count) override {
    if (count == 0) return;
    // The offset is tested first so that the subtraction cannot wrap, as offset + count could.
    // With a size of 100, 20 bytes from 90 fail because only 10 remain.
    if (offset > size() || count > size() - offset) {
      throw Failure("FormatError", std::string(NOT_COMPOUND), "a read past the end of a stream");
    }
    // gsf_input_seek returns true on failure, while gsf_input_read returns null. Seeking before
    // each read makes reads independent of their order.
    if (gsf_input_seek(input_.get(), static_cast<gsf_off_t>(offset), G_SEEK_SET) ||
        !gsf_input_read(input_.get(), count, static_cast<guint8*>(out))) {
      throw Failure("FormatError", std::string(NOT_COMPOUND), "a stream could not be read");
    }
  }

 private:
  std::unique_ptr<GsfInput, Unref> input_;
};

class GsfCompound final : public CompoundBody {
 public:
  explicit GsfCompound(const std::filesystem::path& path) {
    // libgsf and the log handlers are process-wide, so they are set up once however many files are
    // opened.
    static std::once_flag once;
    std::call_once(once, [] {
      gsf_init();
      // A damaged file is refused with our own message; the library's warnings about it would
      // only fill the program's error output.
      for (const char* domain : {"libgsf", "libgsf:msole"}) {
        g_log_set_handler(
            domain,
            static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
      }
    });
    // GLib wants this null before each call that may set it; it still is at the second call,
    // because the first one succeeded.
    GError* error = nullptr;
    std::unique_ptr<GsfInput, Unref> input(gsf_input_stdio_new(path.c_str(), &error));
    if (!input) throw Failure("FileError", "ファイルを開けません: " + take_message(error));
    infile_.reset(gsf_infile_msole_new(input.get(), &error));
    if (!infile_) throw Failure("FormatError", std::string(NOT_COMPOUND), take_message(error));
  }

  std::unique_ptr<CompoundStream> open(std::string_view name) override {
    const int n = gsf_infile_num_children(infile_.get());
    for (int i = 0; i < n; ++i) {
      const char* child = gsf_infile_name_by_index(infile_.get(), i);
      if (!child || !same_name(child, name)) continue;
      // This gives a new reference: a skipped child must release it, and a match hands it to the
      // GsfStream.
      GsfInput* input = gsf_infile_child_by_index(infile_.get(), i);
      // A storage is no stream: only a leaf has bytes to read.
      if (!input || (GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0)) {
        if (input) g_object_unref(input);
        continue;
      }
      return std::make_unique<GsfStream>(input);
    }
    return nullptr;
  }

 private:
  // Names compare without regard to the case of ASCII letters, as the format asks.
  static bool same_name(std::string_view a, std::string_view b) {
    // "WORDDOCUMENT" matches "WordDocument"; bytes outside A-Z must be equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  std::unique_ptr<GsfInfile, Unref> infile_;
};

}  // namespace

// Failures of the constructor pass through to the caller, so the result is never null.
std::unique_ptr<CompoundBody> open_compound_body(const std::filesystem::path& path) {
  return std::make_unique<GsfCompound>(path);
}

}  // namespace quarvel::extract
