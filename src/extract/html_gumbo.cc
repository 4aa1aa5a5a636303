// Character references of HTML, decoded by Gumbo's HTML5 tokenizer: numeric references, the whole
// table of HTML5's named ones and the rules for the old names written without their semicolon, as
// a browser reads them in text.
//
// The text comes with its markup already removed (plain_text.cc strips scripts and tags in one
// linear pass each). Gumbo does not build the page's tree here: a tree parse costs time in the
// square of the nesting depth (a page of many thousands of unclosed elements took minutes), so
// the text is parsed as the content of a textarea element, where the tokenizer decodes references
// and takes every other character as text. A "<" left in the text (one without a ">" after it)
// is written as a reference first, so that nothing in the text can close that element.
#include <gumbo.h>

#include <string>
#include <vector>

#include "extract/readers_module.h"

namespace quarvel::extract {

std::string html_refs_decoded(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string escaped;
  escaped.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '<') {
      escaped += "&lt;";
    } else {
      escaped += c;
    }
  }
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_TEXTAREA;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // the parse errors are of no use here and would only cost memory
  GumboOutput* output = gumbo_parse_with_options(&options, escaped.data(), escaped.size());
  std::string out;
  out.reserve(text.size());
  // The fragment is a document holding one element (the context) that holds the text.
  std::vector<const GumboNode*> stack{output->document};
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      out += node->v.text.text;
      continue;
    }
    const GumboVector* children = node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                  : node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE
                                      ? &node->v.element.children
                                      : nullptr;
    if (children == nullptr) continue;
    for (unsigned i = children->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
  }
  gumbo_destroy_output(&options, output);
  return out;
}

}  // namespace quarvel::extract
