/*
 * Prepares a folder to index, runs the indexer over it and reads the result straight from
 * quarvel.db. SetUp registers docs() through ini(), and a test may call ini() again with other
 * settings before run_index(). The query helpers each open their own connection, so they see what
 * is committed at the time of the call.
 */
#include "testutil/index_fixture.h"

#include <algorithm>

#include "platform/paths.h"

namespace quarvel::testutil {

void IndexFixture::SetUp() {
  TempHome::SetUp();
  std::filesystem::create_directories(home() / "docs");
  ini("");
}

void IndexFixture::ini(const std::string& settings, const std::vector<std::string>& folders) {
  std::string text = "[index]\n" + settings + "\n[folders]\n";
  const std::vector<std::string> list = folders.empty() ? std::vector{docs()} : folders;
  for (std::size_t i = 0; i < list.size(); ++i) text += std::to_string(i + 1) + " = " + list[i] + "\n";
  write_ini(text);
}

index::IndexStatus IndexFixture::run_index(bool force) {
  index::Indexer ix;
  // The ASSERT macros need a function returning void, so a failed start or wait is only recorded
  // here and the status is returned all the same.
  EXPECT_TRUE(ix.start(force));
  EXPECT_TRUE(ix.wait_idle(600));
  return ix.status();
}

std::string IndexFixture::one(const std::string& sql) const {
  Database d = db();
  Statement st = d.prepare(sql);
  return st.step() ? st.column_text(0) : "<no row>";
}

std::map<std::string, std::pair<std::string, std::string>> IndexFixture::rows() const {
  std::map<std::string, std::pair<std::string, std::string>> out;
  Database d = db();
  Statement st = d.prepare("SELECT path, status, note FROM files");
  // Cutting off docs() and one separator turns "<docs>/a/b.txt" into "a/b.txt", so the indexed
  // files must all lie under docs().
  while (st.step()) {
    // Keyed the same way on every system: relative, with "/" between folders.
    std::string relative = st.column_text(0).substr(docs().size() + 1);
    if (platform::is_windows()) std::replace(relative.begin(), relative.end(), '\\', '/');
    out[relative] = {st.column_text(1), st.column_text(2)};
  }
  return out;
}

double IndexFixture::indexed_at(const std::string& relative) const {
  Database d = db();
  Statement st = d.prepare("SELECT indexed FROM files WHERE path = ?");
  // The path is compared as exact text, so it must have the normalized form; -1 means that no row
  // matched.
  st.bind(1, platform::normalize_path(docs() + "/" + relative));
  return st.step() ? st.column_double(0) : -1;
}

}  // namespace quarvel::testutil
