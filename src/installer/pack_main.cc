// quarvel-pack: a build tool that makes the self-extracting setup program. It writes the setup
// program's executable, then a ZIP archive of its data, then the archive's size and a mark.
//
//   quarvel-pack OUTPUT STUB [--exclude=NAME]... NAME=PATH...
//
// Each NAME=PATH puts the file or the folder tree PATH into the archive under NAME. A PATH that
// does not exist is left out (a data file that this build does not make). Files and folders called
// by an excluded NAME, at any depth, stay out: what a program run from the build folder writes
// there (its log, index, stores) is no part of what ships. OUTPUT is rewritten only when something
// is newer than it.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "installer/archive.h"

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string name;  // name in the archive
  fs::path file;     // file on disk
};

std::vector<std::string> excluded;

void collect(const std::string& name, const fs::path& path, std::vector<Item>& items) {
  if (std::find(excluded.begin(), excluded.end(), path.filename().string()) != excluded.end()) return;
  if (fs::is_directory(path)) {
    std::vector<fs::directory_entry> entries{fs::directory_iterator(path), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) collect(name + "/" + e.path().filename().string(), e.path(), items);
  } else if (fs::is_regular_file(path)) {
    items.push_back({name, path});
  }
}

// The archive's table of contents as text: a new or dropped file means a new archive even when
// every file is older than the last one.
std::string contents(const fs::path& stub, const std::vector<Item>& items) {
  std::string text = stub.string() + "\n";
  for (const Item& item : items) text += item.name + "=" + item.file.string() + "\n";
  return text;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool up_to_date(const fs::path& output, const fs::path& stub, const std::vector<Item>& items) {
  if (read_all(output.string() + ".contents") != contents(stub, items)) return false;
  std::error_code ec;
  const auto made = fs::last_write_time(output, ec);
  if (ec) return false;
  if (fs::last_write_time(stub) > made) return false;
  for (const Item& item : items) {
    if (fs::last_write_time(item.file) > made) return false;
  }
  return true;
}

void fail(const std::string& what) {
  std::cerr << "quarvel-pack: " << what << "\n";
  std::exit(1);
}

void write_archive(const fs::path& zip_path, const std::vector<Item>& items) {
  // libzip takes UTF-8 names on Windows too, which is what string() gives there.
  int error = 0;
  zip_t* archive = zip_open(zip_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) fail("cannot create " + zip_path.string());
  for (const Item& item : items) {
    zip_source_t* source = zip_source_file(archive, item.file.string().c_str(), 0, 0);
    if (!source) fail(zip_strerror(archive));
    const zip_int64_t index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(zip_strerror(archive));
    }
    std::error_code ec;
    const fs::perms mode = fs::status(item.file, ec).permissions();
    if (!ec) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       (static_cast<zip_uint32_t>(mode & fs::perms::all) | S_IFREG) << 16);
    }
  }
  if (zip_close(archive) != 0) fail(zip_strerror(archive));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: quarvel-pack OUTPUT STUB NAME=PATH...");
  const fs::path output = argv[1];
  const fs::path stub = argv[2];
  std::vector<Item> items;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--exclude=")) {
      excluded.push_back(arg.substr(10));
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos) fail("not NAME=PATH: " + arg);
    collect(arg.substr(0, eq), arg.substr(eq + 1), items);
  }
  if (up_to_date(output, stub, items)) return 0;

  const fs::path zip_path = output.string() + ".zip";
  write_archive(zip_path, items);
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    std::ifstream program(stub, std::ios::binary);
    std::ifstream zip(zip_path, std::ios::binary);
    out << program.rdbuf();
    const auto start = out.tellp();
    out << zip.rdbuf();
    std::uint64_t size = static_cast<std::uint64_t>(out.tellp() - start);
    char trailer[8];
    for (int k = 0; k < 8; ++k) trailer[k] = static_cast<char>(size >> (8 * k) & 0xFF);
    out.write(trailer, 8);
    out.write(quarvel::installer::ARCHIVE_MARK.data(), 8);
    if (!out) fail("cannot write " + temp.string());
  }
  fs::remove(zip_path);
  fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::rename(temp, output);
  std::ofstream(output.string() + ".contents", std::ios::binary | std::ios::trunc) << contents(stub, items);
  std::cout << "quarvel-pack: " << output.string() << " (" << items.size() << " files)\n";
  return 0;
}
