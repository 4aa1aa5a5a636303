#include "index/fts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "common/sqlite.h"

namespace quarvel::index {
namespace {

// One lower-cased character as UTF-8, with the byte range it came from.
struct Char {
  char bytes[4];
  int size;
  int start, end;
};

int pair_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int size,
                  int (*token)(void*, int, const char*, int, int, int)) {
  return pair_tokens(std::string_view(text, static_cast<std::size_t>(size)), ctx, token);
}

// The tokenizer keeps no state: one static object stands for every instance.
int pair_create(void*, const char**, int, Fts5Tokenizer** out) {
  static char instance;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void pair_delete(Fts5Tokenizer*) {}

void hit_count(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int, sqlite3_value**) {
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
    total += column == 0 ? 20 : 1;
  }
  sqlite3_result_int64(ctx, total);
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

int pair_tokens(std::string_view text, void* ctx, int (*token)(void*, int, const char*, int, int, int)) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  Char prev{}, cur{};
  bool have_prev = false;
  char pair[8];
  for (int32_t i = 0; i < n;) {
    cur.start = i;
    if (p[i] < 0x80) {
      const uint8_t c = p[i++];
      cur.bytes[0] = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + 32 : c);
      cur.size = 1;
    } else {
      UChar32 c;
      U8_NEXT(p, i, n, c);
      const UChar32 lower = c < 0 ? 0xFFFD : u_tolower(c);
      int32_t len = 0;
      U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(cur.bytes), len, lower);
      cur.size = len;
    }
    cur.end = i;
    if (have_prev) {
      std::memcpy(pair, prev.bytes, static_cast<std::size_t>(prev.size));
      std::memcpy(pair + prev.size, cur.bytes, static_cast<std::size_t>(cur.size));
      if (int rc = token(ctx, 0, pair, prev.size + cur.size, prev.start, cur.end); rc != SQLITE_OK) return rc;
    }
    prev = cur;
    have_prev = true;
  }
  return SQLITE_OK;
}

void register_fts(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) throw DatabaseError(SQLITE_ERROR, "この SQLite には全文検索（FTS5）がありません");
  fts5_tokenizer tokenizer{pair_create, pair_delete, pair_tokenize};
  const std::string tokenizer_name(PAIR_TOKENIZER), function_name(HIT_COUNT_FUNCTION);
  int rc = api->xCreateTokenizer(api, tokenizer_name.c_str(), nullptr, &tokenizer, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, function_name.c_str(), nullptr, hit_count, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError(rc, "全文検索の拡張を登録できません");
}

}  // namespace quarvel::index
