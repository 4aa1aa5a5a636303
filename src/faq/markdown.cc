/*
 * Moves FAQ entries between Markdown text and the store. On the way in, bytes are read under a
 * size limit, decoded, split into lines and parsed into entries, which import_md merges by
 * question and seed_if_new inserts into an empty store, each in one transaction. On the way out,
 * export_md takes the store's listing, embeds local images and writes the text that to_md builds.
 * parse_md must be able to read what to_md writes, so a change to the question or category line
 * has to be made on both sides.
 */
#include "faq/markdown.h"

#include <unicode/uchar.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/encoding.h"
#include "common/failure.h"
#include "common/unicode.h"
#include "faq/images.h"
#include "faq/store.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace quarvel::faq {
namespace {

using json = nlohmann::json;

// Covers the Unicode White_Space set, so an ideographic space (U+3000) after "##" or around the
// category word counts as a blank.
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// CR LF, LF and a lone CR each end one line. A final line end leaves an empty last element:
// "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

// "##", one white-space character, then at least one more character: the question, trimmed.
std::optional<std::string> question_of(const std::string& line) {
  if (!line.starts_with("##")) return std::nullopt;
  // Counted in code points, so a wide blank is one character. "### x" fails because "#" follows
  // the "##", and it stays answer text. "##" with two blanks passes as an empty question, which
  // parse_md drops.
  const std::u32string rest = to_u32(std::string_view(line).substr(2));
  if (rest.size() < 2 || !is_space(rest[0])) return std::nullopt;
  return std::string(trim(std::string_view(line).substr(2)));
}

// Optional blanks, 分類 / カテゴリ / category (any case), optional blanks, ":" or "：", the value.
std::optional<std::string> category_of(const std::string& line) {
  // Code points make the word lengths 2, 4 and 8 usable as index steps. "カテゴリ ： 料金" gives "料金";
  // "分類表: x" is refused because 表 stands where the colon must be.
  const std::u32string s = to_u32(line);
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t word = 0;
  if (s.compare(i, 2, U"分類") == 0) {
    word = 2;
  } else if (s.compare(i, 4, U"カテゴリ") == 0) {
    word = 4;
  } else if (s.size() - i >= 8 && to_lower(to_utf8(s.substr(i, 8))) == "category") {
    word = 8;
  } else {
    return std::nullopt;
  }
  i += word;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || (s[i] != U':' && s[i] != U'：')) return std::nullopt;
  return std::string(trim(to_utf8(s.substr(i + 1))));
}

// Keeps leading blanks, since indentation has meaning in Markdown. For "  a " the trimmed view
// starts at offset 2 with length 1, so the end is 3 and "  a" remains.
std::string rstrip(std::string s) {
  const std::string_view t = trim(s);
  // trim() gives a view into s: keep everything up to its end.
  const std::size_t end = t.empty() ? 0 : static_cast<std::size_t>(t.data() - s.data()) + t.size();
  s.resize(t.empty() ? 0 : end);
  return s;
}

std::string field(const json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The bytes of a file, at most MD_MAX of them. Throws FileError with the system's reason.
std::string read_bytes(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) throw file_error("読み込めません", EISDIR);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw file_error("読み込めません", errno);
  const std::uintmax_t size = std::filesystem::file_size(file, ec);
  // Checked before the content is loaded. A file of exactly MD_MAX bytes passes; one of 300 MiB is
  // reported as "300.0".
  if (!ec && size > MD_MAX) {
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    throw Failure("FileError",
                  "読み込めません: ファイルが大きすぎます（" + std::string(mb) + "MB）");
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw file_error("読み込めません", errno);
  return bytes.str();
}

std::string count_text(const char* format, long long n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

}  // namespace

// The first strict decoding that succeeds wins, so the order decides for bytes that are valid in
// several encodings. The two legacy decoders get the untouched bytes, not the view without the
// mark.
std::string decode_bytes(std::string_view raw) {
  std::string_view utf8 = raw;
  if (utf8.starts_with("\xEF\xBB\xBF")) utf8.remove_prefix(3);
  if (is_valid_utf8(utf8)) return std::string(utf8);
  if (auto text = decode_cp932(raw, Errors::strict)) return *text;
  if (auto text = decode_euc_jp(raw, Errors::strict)) return *text;
  return to_valid_utf8(utf8);
}

// A question line opens an entry and the following lines collect in the newest one; text before
// the first question is dropped. "## Q", "", "分類: A", "", "Text" gives question Q, category A and
// answer "Text".
std::vector<MdEntry> parse_md(std::string_view text) {
  struct Open {
    MdEntry entry;
    std::vector<std::string> lines;
    bool before_first = true;  // still looking for the first non-blank line
  };
  std::vector<Open> found;
  for (const std::string& line : split_lines(text)) {
    if (auto q = question_of(line)) {
      found.push_back({{*q, "", ""}, {}, true});
      continue;
    }
    if (found.empty()) continue;
    Open& open = found.back();
    if (open.before_first) {
      // Blank lines before the category are skipped, but only the first non-blank line can name
      // it; a later "分類:" line belongs to the answer.
      if (trim(line).empty()) continue;
      open.before_first = false;
      if (auto cat = category_of(line)) {
        open.entry.category = *cat;
        continue;
      }
    }
    open.lines.push_back(line);
  }
  std::vector<MdEntry> entries;
  for (Open& open : found) {
    if (open.entry.question.empty()) continue;
    std::string answer = join(open.lines, "\n");
    // Blank lines after a category line are still in front here. Only line ends are removed, so
    // the first line keeps its indentation.
    const std::size_t first = answer.find_first_not_of('\n');
    answer = first == std::string::npos ? std::string() : answer.substr(first);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    open.entry.answer = rstrip(std::move(answer));
    entries.push_back(std::move(open.entry));
  }
  return entries;
}

// The comment block has no line that begins with "##", so parse_md discards it as text before the
// first question. Question Q, category A and answer T become "## Q", "分類: A", a blank line and
// "T".
std::string to_md(const json& items, std::string_view title_in) {
  std::string title(title_in);
  if (title.empty()) {
    const std::string app = config().app;
    title = app.empty() ? "FAQ" : "FAQ（" + app + "）";
  }
  std::string out = "# " + title + "\n\n";
  out += "<!-- 「## 」で始まる行が質問です。その次の「分類:」の行は任意。\n";
  out += "     回答の中で見出しを使うときは ### 以下にしてください。 -->\n\n";
  if (items.is_array()) {
    for (const json& item : items) {
      out += "## " + std::string(trim(field(item, "question"))) + "\n";
      const std::string category(trim(field(item, "category")));
      if (!category.empty()) out += "分類: " + category + "\n";
      out += "\n";
      const std::string answer(trim(field(item, "answer")));
      if (!answer.empty()) out += answer + "\n\n";
    }
  }
  return rstrip(std::move(out)) + "\n";
}

// The file is read and parsed before the database is opened, so an unreadable file or one without
// questions leaves the store untouched.
json import_md(const std::string& path, bool overwrite) {
  const std::filesystem::path file = platform::os_path(path);
  std::string raw;
  try {
    raw = read_bytes(file);
  } catch (const Failure& e) {
    return {{"ok", false}, {"message", e.what()}};
  }
  std::vector<MdEntry> entries = parse_md(decode_bytes(raw));
  raw.clear();
  std::error_code ec;
  // Made absolute first because a bare name such as "faq.md" has an empty parent path, which names
  // no folder for adopt_images.
  const std::filesystem::path md_dir = std::filesystem::absolute(file, ec).parent_path();
  for (MdEntry& e : entries) e.answer = adopt_images(e.answer, md_dir);
  if (entries.empty()) {
    return {
        {"ok", false}, {"path", path}, {"message", "「## 」で始まる質問が見つかりませんでした"}};
  }

  Database db = connect();
  db.begin_write();
  const std::string t = table_name();
  Statement find = db.prepare("SELECT id FROM " + t + " WHERE question = ? ORDER BY id LIMIT 1");
  Statement update =
      db.prepare("UPDATE " + t + " SET answer = ?, category = ?, updated_at = ? WHERE id = ?");
  long long added = 0, updated = 0, skipped = 0;
  for (const MdEntry& e : entries) {
    find.reset();
    find.bind(1, e.question);
    // Rows inserted earlier in this transaction are found too. A new question that occurs twice in
    // the file counts as one added and one skipped, or with `overwrite` as one added and one
    // updated.
    if (find.step()) {
      const std::int64_t id = find.column_int(0);
      if (!overwrite) {
        ++skipped;
        continue;
      }
      update.reset();
      update.bind(1, e.answer).bind(2, e.category).bind(3, now_s()).bind(4, id);
      update.run();
      ++updated;
    } else {
      insert_entry(db, e.question, e.answer, e.category);
      ++added;
    }
  }
  find.reset();
  db.commit();
  char line[128];
  std::snprintf(line, sizeof line, "取り込み: 追加%lld 書き換え%lld 飛ばし%lld ", added, updated,
                skipped);
  log(line + ("（" + path + "）"));
  std::string message = count_text("%lld件を追加しました", added);
  if (updated) message += count_text("／%lld件を書き換えました", updated);
  if (skipped) message += count_text("／%lld件は同じ質問があるので飛ばしました", skipped);
  return {{"ok", true},         {"path", path},       {"added", added},
          {"updated", updated}, {"skipped", skipped}, {"message", message}};
}

json export_md(const std::string& path, std::string_view q, std::string_view category) {
  // Outside the try block, so a database failure reaches the caller as an exception, while a
  // failure to embed or write becomes a message. The listing's order becomes the order of the
  // file.
  json items = list_items(q, category)["items"];
  if (items.empty()) return {{"ok", false}, {"message", "書き出す対象がありません"}};
  try {
    for (json& item : items) item["answer"] = embed_images(item["answer"].get<std::string>());
    // Written to be shared: the usual permissions, not those of the program's private files.
    platform::write_file_atomically(platform::os_path(path), to_md(items), true);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", std::string("書き出せません: ") + e.what()}};
  }
  const auto count = static_cast<long long>(items.size());
  log(count_text("書き出し: %lld件 ", count) + path);
  return {{"ok", true},
          {"path", path},
          {"count", count},
          {"message", count_text("%lld件を書き出しました", count)}};
}

std::optional<std::filesystem::path> seed_file() {
  const std::string configured(trim(config().seed_path));
  if (configured == "なし" || configured == "無し" || configured == "none" || configured == "0" ||
      configured == "None") {
    return std::nullopt;
  }
  if (!configured.empty()) {
    // When the configured file is not there the result is nothing; the default seed is not tried
    // instead.
    const std::filesystem::path file = platform::os_path(settings::expand(configured));
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) return file;
    return std::nullopt;
  }
  std::filesystem::path found = find_file("初期FAQ.md");
  if (found.empty()) return std::nullopt;
  return found;
}

int seed_if_new() {
  const std::optional<std::filesystem::path> seed = seed_file();
  if (!seed) return 0;
  Database db = connect();
  try {
    // The write lock is taken before the flag is read, so two programs starting at once cannot
    // both seed.
    db.begin_write();
    const std::string t = table_name();
    Statement flag = db.prepare("SELECT 1 FROM " + meta_table_name() + " WHERE k = 'seeded'");
    const bool seeded = flag.step();
    flag.reset();
    Statement count = db.prepare("SELECT COUNT(*) FROM " + t);
    count.step();
    const std::int64_t entries = count.column_int(0);
    count.reset();
    // The flag outlives the entries, so a seeded store whose entries were all deleted later is not
    // filled again.
    if (seeded || entries > 0) return 0;
    // A failure from here on leaves before the commit, so neither entries nor flag are kept and a
    // later call can try again.
    const std::vector<MdEntry> parsed = parse_md(decode_bytes(read_bytes(*seed)));
    for (const MdEntry& e : parsed) insert_entry(db, e.question, e.answer, e.category);
    Statement mark =
        db.prepare("INSERT OR REPLACE INTO " + meta_table_name() + " (k, v) VALUES ('seeded', ?)");
    mark.bind(1, now_s());
    mark.run();
    db.commit();
    const std::string seed_text = platform::path_text(seed->string());
    log(count_text("初期FAQを取り込みました（%lld件）: ", static_cast<long long>(parsed.size())) +
        seed_text);
    return static_cast<int>(parsed.size());
  } catch (const std::exception& e) {
    std::string report = e.what();
    if (const auto* f = dynamic_cast<const Failure*>(&e)) {
      report = f->with_kind();
      if (!f->detail().empty()) report += "\n" + f->detail();
    }
    log("初期FAQを読めませんでした: " + report);
    return 0;
  }
}

}  // namespace quarvel::faq
