#include "index/fts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "common/sqlite.h"
#include "extract/norm.h"

namespace quarvel::index {
namespace {

// One lower-cased character as UTF-8, with the byte range it came from.
struct Char {
  char bytes[4];
  int size;
  int start, end;
};

// The character at p[i], lower-cased; moves i past it.
Char next_char(const uint8_t* p, int32_t& i, int32_t n) {
  Char c{};
  c.start = i;
  if (p[i] < 0x80) {
    const uint8_t b = p[i++];
    c.bytes[0] = static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 32 : b);
    c.size = 1;
  } else {
    UChar32 u;
    U8_NEXT(p, i, n, u);
    const UChar32 lower = u < 0 ? 0xFFFD : u_tolower(u);
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(c.bytes), len, lower);
    c.size = len;
  }
  c.end = i;
  return c;
}

bool is_ascii(const Char& c) { return c.size == 1; }

// Feeds the tokens of `text` to `token`: with `triples`, in the triples form; with `query` as
// well, as a query term (no token whose characters a triple before it covered). `token` returns
// SQLITE_OK to go on.
int pair_tokens(std::string_view text, bool triples, bool query, void* ctx,
                int (*token)(void*, int, const char*, int, int, int)) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  // The token of `a` is due once the character after `b` is known.
  Char a{}, b{};
  int have = 0;
  bool last_was_triple = false;
  char bytes[12];
  auto emit = [&](std::initializer_list<const Char*> chars) {
    int size = 0;
    for (const Char* c : chars) {
      std::memcpy(bytes + size, c->bytes, static_cast<std::size_t>(c->size));
      size += c->size;
    }
    return token(ctx, 0, bytes, size, (*chars.begin())->start, (*std::rbegin(chars))->end);
  };
  for (int32_t i = 0; i < n;) {
    const Char c = next_char(p, i, n);
    if (have < 2) {
      (have++ == 0 ? a : b) = c;
      continue;
    }
    last_was_triple = triples && is_ascii(a) && is_ascii(b) && is_ascii(c);
    if (int rc = last_was_triple ? emit({&a, &b, &c}) : emit({&a, &b}); rc != SQLITE_OK) return rc;
    a = b;
    b = c;
  }
  // The last pair, unless in a query the triple before it already holds its second character.
  if (have == 2 && !(query && last_was_triple)) return emit({&a, &b});
  return SQLITE_OK;
}

// One static object per form stands for every tokenizer instance: the tokenizer keeps no state.
char pairs_only, with_triples, with_lines;

int pair_create(void*, const char** args, int count, Fts5Tokenizer** out) {
  if (count == 0) {
    *out = reinterpret_cast<Fts5Tokenizer*>(&pairs_only);
  } else if (count == 1 && std::string_view(args[0]) == TRIPLES) {
    *out = reinterpret_cast<Fts5Tokenizer*>(&with_triples);
  } else if (count == 2 && std::string_view(args[0]) == TRIPLES && std::string_view(args[1]) == LINES) {
    *out = reinterpret_cast<Fts5Tokenizer*>(&with_lines);
  } else {
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

// The matching form of a text handed to a tokenizer, in a buffer of the thread kept from call to
// call: a tokenizer is never called again while it runs.
std::string_view matching(std::string_view text) {
  thread_local std::string form;
  if (!extract::match_form(text, form)) return text;
  return form;
}

int pair_tokenize(Fts5Tokenizer* self, void* ctx, int flags, const char* text, int size,
                  int (*token)(void*, int, const char*, int, int, int)) {
  std::string_view t(text, static_cast<std::size_t>(size));
  const bool lines = self == reinterpret_cast<Fts5Tokenizer*>(&with_lines);
  if (lines) t = matching(t);
  return pair_tokens(t, lines || self == reinterpret_cast<Fts5Tokenizer*>(&with_triples),
                     (flags & FTS5_TOKENIZE_QUERY) != 0, ctx, token);
}

// The trigram tokenizer over the matching form: SQLite's own, found through the FTS5 interface.
struct Trigram {
  fts5_tokenizer inner;
  Fts5Tokenizer* instance = nullptr;
};

int trigram_create(void* api_ptr, const char** args, int count, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(api_ptr);
  auto* t = new Trigram;
  void* user = nullptr;
  int rc = api->xFindTokenizer(api, "trigram", &user, &t->inner);
  if (rc == SQLITE_OK) rc = t->inner.xCreate(user, args, count, &t->instance);
  if (rc != SQLITE_OK) {
    delete t;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(t);
  return SQLITE_OK;
}

void trigram_delete(Fts5Tokenizer* self) {
  auto* t = reinterpret_cast<Trigram*>(self);
  t->inner.xDelete(t->instance);
  delete t;
}

int trigram_tokenize(Fts5Tokenizer* self, void* ctx, int flags, const char* text, int size,
                     int (*token)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<Trigram*>(self);
  const std::string_view form = matching(std::string_view(text, static_cast<std::size_t>(size)));
  return t->inner.xTokenize(t->instance, ctx, flags, form.data(), static_cast<int>(form.size()), token);
}

void pair_delete(Fts5Tokenizer*) {}

void hit_count(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(ctx, "hit_count(table, name_column)", -1);
    return;
  }
  const int name_column = sqlite3_value_int(argv[0]);
  int instances = 0;
  if (int rc = api->xInstCount(fts, &instances); rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_int64 total = 0;
  for (int i = 0; i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    if (int rc = api->xInst(fts, i, &phrase, &column, &offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    total += column == name_column ? 20 : 1;
  }
  sqlite3_result_int64(ctx, total);
}

// The places of aligned_hits' phrases, read once per query from its text argument.
std::vector<int>* aligned_places(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_value* text) {
  if (auto* places = static_cast<std::vector<int>*>(api->xGetAuxdata(fts, 0))) return places;
  auto* places = new std::vector<int>;
  const unsigned char* p = sqlite3_value_text(text);
  for (const char* c = reinterpret_cast<const char*>(p); c && *c;) {
    char* end = nullptr;
    const long v = std::strtol(c, &end, 10);
    if (end == c) break;
    places->push_back(static_cast<int>(v));
    c = end;
  }
  if (api->xSetAuxdata(fts, places, [](void* v) { delete static_cast<std::vector<int>*>(v); }) != SQLITE_OK) return nullptr;
  return places;
}

// One phrase's instances in the current row, each as the place its first phrase would have there:
// (column << 32) | (offset - at), ascending as FTS5 gives them. FTS5 reads each instance relative
// to the one before, so the column and offset are kept from call to call.
struct PlaceCursor {
  Fts5PhraseIter it;
  int at = 0, column = 0, offset = 0;
  sqlite3_int64 place = 0;
  bool done = false;

  void settle(const Fts5ExtensionApi* api, Fts5Context* fts) {
    while (column >= 0 && offset < at) api->xPhraseNext(fts, &it, &column, &offset);
    done = column < 0;
    place = (static_cast<sqlite3_int64>(column) << 32) | (offset - at);
  }
  void next(const Fts5ExtensionApi* api, Fts5Context* fts) {
    api->xPhraseNext(fts, &it, &column, &offset);
    settle(api, fts);
  }
};

void aligned_hits(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                  sqlite3_value** argv) {
  const int phrases = api->xPhraseCount(fts);
  const std::vector<int>* places = argc == 2 || argc == 3 ? aligned_places(api, fts, argv[1]) : nullptr;
  if (places == nullptr || static_cast<int>(places->size()) != phrases || phrases == 0) {
    sqlite3_result_error(ctx, "aligned_hits(table, name_column, places[, first_only]): one place per phrase", -1);
    return;
  }
  const sqlite3_int64 name_column = sqlite3_value_int(argv[0]);
  const bool first_only = argc == 3 && sqlite3_value_int(argv[2]) != 0;
  thread_local std::vector<PlaceCursor> cursors;
  cursors.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    PlaceCursor& c = cursors[static_cast<std::size_t>(i)];
    c.at = (*places)[static_cast<std::size_t>(i)];
    if (int rc = api->xPhraseFirst(fts, i, &c.it, &c.column, &c.offset); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    c.settle(api, fts);
  }
  // The places found in every phrase's list, walking all lists forward together.
  sqlite3_int64 total = 0;
  PlaceCursor& first = cursors[0];
  while (!first.done) {
    bool everywhere = true;
    for (std::size_t i = 1; i < cursors.size(); ++i) {
      PlaceCursor& c = cursors[i];
      while (!c.done && c.place < first.place) c.next(api, fts);
      if (c.done) {
        sqlite3_result_int64(ctx, total);
        return;
      }
      everywhere = everywhere && c.place == first.place;
    }
    if (everywhere) {
      total += (first.place >> 32) == name_column ? 20 : 1;
      if (first_only) break;
    }
    first.next(api, fts);
  }
  sqlite3_result_int64(ctx, total);
}

std::string_view value_text(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; });
}

void lower_ascii(std::string_view s, std::string& out) {
  out.assign(s);
  for (char& c : out) {
    if (static_cast<unsigned>(c - 'A') < 26u) c = static_cast<char>(c + 32);
  }
}

void holds(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string_view text = value_text(argv[0]);
  const std::string_view term = value_text(argv[1]);
  thread_local std::string form, lowered_text, lowered_term;
  if (!has_ascii_letter(term)) {
    // The text itself holds every occurrence its matching form does not join across a line.
    const bool found = text.find(term) != std::string_view::npos ||
                       (extract::form_matters(term) && extract::match_form(text, form) &&
                        form.find(term) != std::string::npos);
    sqlite3_result_int(ctx, found ? 1 : 0);
    return;
  }
  lower_ascii(extract::form_matters(term) && extract::match_form(text, form) ? std::string_view(form) : text,
              lowered_text);
  lower_ascii(term, lowered_term);
  sqlite3_result_int(ctx, lowered_text.find(lowered_term) != std::string::npos ? 1 : 0);
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(st);
  }
  sqlite3_finalize(st);
  return api;
}

}  // namespace

bool open_ended(std::string_view term) {
  const auto* p = reinterpret_cast<const uint8_t*>(term.data());
  const int32_t n = static_cast<int32_t>(term.size());
  // Whether each of the last three characters is ASCII, oldest first; -1 before the term begins.
  int last[3] = {-1, -1, -1};
  for (int32_t i = 0; i < n;) {
    last[0] = last[1];
    last[1] = last[2];
    last[2] = is_ascii(next_char(p, i, n)) ? 1 : 0;
  }
  return last[1] == 1 && last[2] == 1 && last[0] != 1;
}

std::vector<TermToken> term_tokens(std::string_view term) {
  struct Collect {
    std::string_view term;
    std::vector<TermToken> tokens;
  } collect{term, {}};
  pair_tokens(term, true, true, &collect, [](void* ctx, int, const char*, int, int start, int end) {
    auto* c = static_cast<Collect*>(ctx);
    c->tokens.push_back({c->term.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                         c->tokens.size()});
    return SQLITE_OK;
  });
  return collect.tokens;
}

void register_fts(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) throw DatabaseError(SQLITE_ERROR, "この SQLite には全文検索（FTS5）がありません");
  fts5_tokenizer tokenizer{pair_create, pair_delete, pair_tokenize};
  fts5_tokenizer trigram{trigram_create, trigram_delete, trigram_tokenize};
  const std::string tokenizer_name(PAIR_TOKENIZER), trigram_name(TRIGRAM_TOKENIZER), count_name(HIT_COUNT_FUNCTION),
      aligned_name(ALIGNED_HITS_FUNCTION);
  int rc = api->xCreateTokenizer(api, tokenizer_name.c_str(), nullptr, &tokenizer, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateTokenizer(api, trigram_name.c_str(), api, &trigram, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, count_name.c_str(), nullptr, hit_count, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, aligned_name.c_str(), nullptr, aligned_hits, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_function_v2(db, std::string(HOLDS_FUNCTION).c_str(), 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                    nullptr, holds, nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) throw DatabaseError(rc, "全文検索の拡張を登録できません");
}

}  // namespace quarvel::index
