// The one text normalisation applied alike to indexed names, indexed text and queries, so that both
// sides meet. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::extract {

// The version of the rules below; an index records the one its stored texts follow. 1: without
// the folding of look-alikes.
inline constexpr int NORM_RULES = 2;

// Unicode NFKC, CR LF and lone CR turned into LF, NUL removed, then (from rules 2 on) the
// look-alikes folded. Ill-formed UTF-8 becomes U+FFFD.
std::string norm(std::string_view text, int rules = NORM_RULES);

// Characters that code page 932 and the JIS mappings of Unicode give differently for one and the
// same character, left apart by NFKC, each folded to one form: 〜 (U+301C) to ~ (where NFKC puts
// ～), − (U+2212) to - (where NFKC puts －), ∥ (U+2225) to ‖ (U+2016), ― (U+2015) to — (U+2014).
// NFKC itself already joins the full-width ￠ ￡ ￢ ￤ with ¢ £ ¬ ¦. Every fold is one character to
// one character, so character counts stay. In place; returns whether anything changed.
bool fold_lookalikes(std::string& text);

// Whether `c` belongs to Japanese or Chinese text, which is written without blanks between words:
// kana, kanji (with radicals and compatibility ideographs), bopomofo, CJK punctuation and the
// full-width and half-width forms that NFKC leaves.
bool cjk_char(char32_t c);

// Where the matching form of a text differs in length from the text: after each changed run, the
// byte offset in the form and the offset in the text that line up again.
using Anchors = std::vector<std::pair<std::size_t, std::size_t>>;

// The form in which text is matched, by the index, the scans, ranking and snippets alike: a line
// break inside a paragraph is layout, not text, so each run of white space that holds a line
// feed counts as one blank, or as nothing between two characters of Japanese or Chinese text.
// Other white space stays. Writes the form of `text` to `out`; with `anchors`, records where
// offsets shift. Returns false when the form is the text itself.
bool match_form(std::string_view text, std::string& out, Anchors* anchors = nullptr);
std::string match_form(std::string_view text);

// Whether `term` may occur differently in a text's matching form than in the text: only a term
// holding white space or a character of Japanese or Chinese text can match across a run the form
// changed. For any other term, counting in the text itself gives the same answer, without
// building the form.
bool form_matters(std::string_view term);

// The byte offset in the text of byte offset `at` of its matching form.
std::size_t text_offset(const Anchors& anchors, std::size_t at);

}  // namespace quarvel::extract
