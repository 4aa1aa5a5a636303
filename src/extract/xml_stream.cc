// The XML parsers of the readers module, made with expat.
#include "extract/xml_stream.h"

#include <expat.h>

#include <vector>

#include "common/failure.h"
#include "extract/readers_module.h"

namespace quarvel::extract {
namespace {

constexpr std::size_t TEXT_LIMIT = XmlStream::TEXT_LIMIT;
constexpr std::size_t DEPTH_LIMIT = XmlStream::DEPTH_LIMIT;
using Handlers = XmlStream::Handlers;

struct Impl {
  std::string part;
  Handlers handlers;
  XML_Parser parser = nullptr;
  // Open elements: "uri\x01local" names and the text directly inside each.
  std::vector<std::pair<std::string, std::string>> open;
  bool stopped = false;
  bool doctype = false;
  bool too_deep = false;
  std::exception_ptr error;  // a handler's exception, carried across expat's C frames

  static XmlElement split(const std::string& name) {
    const std::size_t sep = name.find('\x01');
    if (sep == std::string::npos) return {{}, name};
    return {std::string_view(name).substr(0, sep), std::string_view(name).substr(sep + 1)};
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* self = static_cast<Impl*>(data);
    if (self->open.size() >= DEPTH_LIMIT) {
      self->too_deep = true;
      XML_StopParser(self->parser, XML_FALSE);
      return;
    }
    self->open.emplace_back(name, std::string());
    if (!self->handlers.start || self->error) return;
    XmlAttributes a;
    for (int i = 0; attrs[i]; i += 2) {
      std::string key = attrs[i];
      if (std::size_t sep = key.find('\x01'); sep != std::string::npos) key[sep] = ' ';
      a.emplace(std::move(key), attrs[i + 1]);
    }
    try {
      self->handlers.start(split(self->open.back().first), a);
    } catch (...) {
      self->error = std::current_exception();
      XML_StopParser(self->parser, XML_FALSE);
    }
  }

  static void on_end(void* data, const XML_Char*) {
    auto* self = static_cast<Impl*>(data);
    if (self->open.empty()) return;
    auto [name, text] = std::move(self->open.back());
    self->open.pop_back();
    if (!self->handlers.end || self->error) return;
    try {
      self->handlers.end(split(name), text);
    } catch (...) {
      self->error = std::current_exception();
      XML_StopParser(self->parser, XML_FALSE);
    }
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->open.empty()) return;
    if (self->handlers.text) {
      if (self->error) return;
      try {
        self->handlers.text(std::string_view(s, static_cast<std::size_t>(len)));
      } catch (...) {
        self->error = std::current_exception();
        XML_StopParser(self->parser, XML_FALSE);
      }
      return;
    }
    std::string& text = self->open.back().second;
    if (text.size() < TEXT_LIMIT) text.append(s, std::min<std::size_t>(len, TEXT_LIMIT - text.size()));
  }

  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Impl*>(data);
    self->doctype = true;
    XML_StopParser(self->parser, XML_FALSE);
  }
};

class ExpatStream final : public XmlBody {
 public:
  ExpatStream(std::string part, Handlers handlers);
  ~ExpatStream() override;
  ExpatStream(const ExpatStream&) = delete;
  ExpatStream& operator=(const ExpatStream&) = delete;
  bool stopped() const override { return impl_->stopped; }
  bool feed(std::string_view chunk, bool last) override;
  void stop() override;

 private:
  Impl* impl_;
};

ExpatStream::ExpatStream(std::string part, Handlers handlers) : impl_(new Impl) {
  impl_->part = std::move(part);
  impl_->handlers = std::move(handlers);
  impl_->parser = XML_ParserCreateNS(nullptr, '\x01');
  XML_SetUserData(impl_->parser, impl_);
  XML_SetElementHandler(impl_->parser, Impl::on_start, Impl::on_end);
  XML_SetCharacterDataHandler(impl_->parser, Impl::on_text);
  XML_SetStartDoctypeDeclHandler(impl_->parser, Impl::on_doctype);
  XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

ExpatStream::~ExpatStream() {
  XML_ParserFree(impl_->parser);
  delete impl_;
}

void ExpatStream::stop() {
  impl_->stopped = true;
  XML_StopParser(impl_->parser, XML_FALSE);
}

bool ExpatStream::feed(std::string_view chunk, bool last) {
  if (impl_->stopped) return false;
  const XML_Status status =
      XML_Parse(impl_->parser, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
  if (impl_->error) std::rethrow_exception(impl_->error);
  if (impl_->doctype) {
    throw Failure("FormatError", "XML に DOCTYPE があるので読みません（" + impl_->part + "）");
  }
  if (impl_->too_deep) {
    throw Failure("FormatError", "XML の入れ子が深すぎるので読みません（" + impl_->part + " で " +
                                     std::to_string(DEPTH_LIMIT) + " 段を超えています）");
  }
  if (impl_->stopped) return false;
  if (status == XML_STATUS_ERROR) {
    throw Failure("FormatError", "XML が壊れています（" + impl_->part + " の " +
                                     std::to_string(XML_GetCurrentLineNumber(impl_->parser)) +
                                     " 行目）: " + XML_ErrorString(XML_GetErrorCode(impl_->parser)));
  }
  return true;
}

}  // namespace

std::unique_ptr<XmlBody> open_xml_body(std::string part, XmlStream::Handlers handlers) {
  return std::make_unique<ExpatStream>(std::move(part), std::move(handlers));
}

}  // namespace quarvel::extract
