// Streaming XML (expat, in the readers module of readers_module.h, loaded with the first document): element starts and ends with their namespace URI and local name,
// and either the text directly inside the innermost open element or all character data in document
// order. Nothing of the document is kept beyond what the handlers keep. A DOCTYPE is refused outright, so no entity is ever declared, expanded
// or fetched. One parser belongs to one reader on one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel::extract {

inline constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view R_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct XmlElement {
  std::string_view uri;
  std::string_view local;
  bool is(std::string_view u, std::string_view l) const { return uri == u && local == l; }
};

// Attributes of a starting element, by "uri local" (or just "local" without namespace).
using XmlAttributes = std::map<std::string, std::string, std::less<>>;

class XmlBody;

class XmlStream {
 public:
  struct Handlers {
    std::function<void(const XmlElement&, const XmlAttributes&)> start;
    // `text` is the character data directly inside the element (not its children's); always
    // empty when the handler `text` below is set.
    std::function<void(const XmlElement&, std::string_view text)> end;
    // When set, every piece of character data as the parser meets it, in document order between
    // the starts and ends around it, and nothing is kept for `end`. Mixed content (runs of text
    // between elements that stand for spaces, tabs and breaks) is read in its order this way.
    std::function<void(std::string_view text)> text;
  };

  // `part` names the document in failure messages. Throws ModuleError when the readers module is
  // missing or broken.
  XmlStream(std::string part, Handlers handlers);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Parses the next chunk; `last` marks the end of the document. Returns false once the parse was
  // stopped (stop()). Throws FormatError for malformed XML, a DOCTYPE or
  // elements nested deeper than DEPTH_LIMIT.
  bool feed(std::string_view chunk, bool last);
  // Called from a handler: ends the parse after the current event.
  void stop();

  // Text kept for one element is cut here, so that a single enormous element cannot exhaust
  // memory; readers never need more than their budget.
  static constexpr std::size_t TEXT_LIMIT = 16 * 1024 * 1024;
  // Every open element costs memory here and in expat, so a tiny file that only opens elements
  // could ask for gigabytes. No office program nests anywhere near this deep.
  static constexpr std::size_t DEPTH_LIMIT = 1000;

 private:
  std::unique_ptr<XmlBody> body_;
};

// A parser as the readers module gives it: XmlStream's work but the stop request of the run.
class XmlBody {
 public:
  virtual ~XmlBody() = default;
  virtual bool stopped() const = 0;
  virtual bool feed(std::string_view chunk, bool last) = 0;
  virtual void stop() = 0;
};

}  // namespace quarvel::extract
