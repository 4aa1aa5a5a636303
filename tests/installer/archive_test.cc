/*
 * Checks how an archive attached to the end of a program file is found and unpacked. The make
 * helper builds such a file, find_appended_archive reads its trailer to get a span, and
 * unpack_archive writes the entries of that span into a folder. The two steps fail differently: a
 * missing or impossible trailer gives no span, while bad contents throw Failure.
 */
#include "installer/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include "common/failure.h"
#include "platform/paths.h"
#include "testutil/temp_home.h"

namespace quarvel::installer {
namespace {

namespace fs = std::filesystem;
using testutil::read_file;
using testutil::write_file;

class Archive : public testutil::TempHome {
 protected:
  // A program file with a ZIP archive of `entries` (name, bytes, mode) appended the way the build
  // appends it.
  fs::path make(const std::vector<std::tuple<std::string, std::string, unsigned>>& entries) {
    const fs::path zip_path = home() / "data.zip";
    int error = 0;
    // ZIP_TRUNCATE discards the entries of an earlier call, as one test calls make several times
    // in the same home.
    zip_t* z = zip_open(zip_path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, bytes, mode] : entries) {
      // The last argument, 0, leaves the bytes owned by entries. libzip does not copy them here,
      // so they must stay alive until zip_close has written the archive.
      zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
      const zip_int64_t i = name.ends_with("/") ? zip_dir_add(z, name.c_str(), 0) : zip_file_add(z, name.c_str(), s, 0);
      EXPECT_GE(i, 0) << name;
      // A successful zip_file_add takes over the source. zip_dir_add never receives it, so for a
      // folder it has to be freed here.
      if (name.ends_with("/")) zip_source_free(s);
      // ZIP keeps the Unix mode in the upper 16 bits of the external attributes, hence the shift.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (mode | S_IFREG) << 16);
    }
    EXPECT_EQ(zip_close(z), 0);
    const std::string archive = read_file(zip_path);
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // ELF is one.
    std::string program = "\x7f" "ELF pretend program bytes";
    program += archive;
    // The archive's length follows it as eight bytes, lowest first: 300 would be 2C 01 and six
    // zeros. The mark comes last, so a reader can work back from the end of the file.
    for (int k = 0; k < 8; ++k) program += static_cast<char>(archive.size() >> (8 * k) & 0xFF);
    program += ARCHIVE_MARK;
    const fs::path out = home() / "quarvel-setup";
    write_file(out, program);
    return out;
  }
};

TEST_F(Archive, UnpacksWhatTheBuildAppended) {
  const fs::path program = make({{"payload/", "", 0755},
                                 {"payload/quarvel", "#!/bin/sh\n", 0755},
                                 {"payload/_internal/初期FAQ.md", "# FAQ\n", 0644},
                                 {"app_version.txt", "v1（b）\n", 0644}});
  const std::optional<ArchiveSpan> span = find_appended_archive(program);
  ASSERT_TRUE(span);
  // The archive starts right after the 26 program bytes.
  EXPECT_EQ(span->offset, std::string("\x7f" "ELF pretend program bytes").size());
  const fs::path into = make_run_folder(home());
  EXPECT_TRUE(into.filename().string().starts_with("run-"));
  unpack_archive(program, *span, into);
  EXPECT_EQ(read_file(into / "payload/quarvel"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(into / platform::os_path("payload/_internal/初期FAQ.md")), "# FAQ\n");
  EXPECT_EQ(read_file(into / "app_version.txt"), "v1（b）\n");
  if (!platform::is_windows()) {  // Windows keeps no execute bit: a program is one by its name
    // Mode 0755 must come out executable and 0644 must not, so the modes stored in the archive are
    // applied to the files.
    EXPECT_NE(fs::status(into / "payload/quarvel").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(into / "app_version.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST_F(Archive, RefusesEntriesThatLeaveTheFolderAndWritesNothing) {
  for (const char* evil : {"../escaped.txt", "payload/../../escaped.txt", "/tmp/kelmora-escaped.txt"}) {
    SCOPED_TRACE(evil);
    // The good entry comes first on purpose. If names were checked only as each entry was written,
    // good.txt would already be on disk when the bad one was refused.
    const fs::path program = make({{"payload/good.txt", "good", 0644}, {evil, "evil", 0644}});
    // Two levels give an escape somewhere to land: from run/inside, payload/../../escaped.txt ends
    // up at run/escaped.txt.
    const fs::path into = home() / "run" / "inside";
    fs::create_directories(into);
    try {
      unpack_archive(program, *find_appended_archive(program), into);
      ADD_FAILURE() << "unpacked";
    } catch (const Failure& f) {
      EXPECT_NE(std::string(f.what()).find("外を指す名前"), std::string::npos) << f.what();
    }
    EXPECT_TRUE(fs::is_empty(into));
    EXPECT_FALSE(fs::exists(home() / "run" / "escaped.txt"));
    EXPECT_FALSE(fs::exists(home() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/tmp/kelmora-escaped.txt"));
    fs::remove_all(home() / "run");
  }
}

TEST_F(Archive, AProgramWithoutDataOrWithADamagedTrailerHasNoArchive) {
  write_file(home() / "bare", std::string(100, 'x'));
  EXPECT_FALSE(find_appended_archive(home() / "bare"));
  std::string bad(100, 'x');
  // Read lowest byte first, the length is 2^40 - 1, far more than the file holds, so the trailer
  // is rejected in spite of its correct mark.
  bad += std::string("\xff\xff\xff\xff\xff\x00\x00\x00", 8) + std::string(ARCHIVE_MARK);
  write_file(home() / "bad", bad);
  EXPECT_FALSE(find_appended_archive(home() / "bad"));
  // A trailer that points at bytes that are no archive.
  std::string junk(100, 'x');
  // The length is 0x20, or 32 bytes, which fits within the 100 before it. The trailer is therefore
  // accepted, and only unpacking finds that those bytes are no ZIP.
  junk += std::string("\x20\x00\x00\x00\x00\x00\x00\x00", 8) + std::string(ARCHIVE_MARK);
  write_file(home() / "junk", junk);
  const auto span = find_appended_archive(home() / "junk");
  ASSERT_TRUE(span);
  EXPECT_THROW(unpack_archive(home() / "junk", *span, home()), Failure);
}

}  // namespace
}  // namespace quarvel::installer
