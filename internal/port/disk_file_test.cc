#include "internal/port/disk_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/vault/testutil.h"

namespace vault {
namespace {

using std::chrono::milliseconds;
using testing::TempDir;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Whatever the size, the read gives the file's bytes and nothing else,
// and keeps them when moved.
TEST(ReadWhole, GivesExactlyTheBytes) {
  TempDir dir;
  std::string big(300000, 'a');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  for (const std::string& data : {std::string(), std::string("x\0y", 3), big}) {
    const std::string path = dir.file("f");
    ASSERT_TRUE(ReplaceFile(path, data).ok());
    Result<FileContent> read = ReadWhole(path);
    ASSERT_TRUE(read.ok()) << read.error().message();
    FileBytes kept = std::move(read->bytes);
    EXPECT_EQ(kept.view(), data);
    EXPECT_TRUE(read->bytes.view().empty());
  }
}

// Bytes read can end differently in place, within what they have room
// for, and the bytes kept stay where they were; beyond the room nothing
// changes. Bytes held as a text (given so, or read on Windows) have no
// room and stay as they are.
TEST(ReadWhole, BytesExtendInPlaceWithinTheirRoom) {
  TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(ReplaceFile(path, "head, tail").ok());
  Result<FileContent> read = ReadWhole(path);
  ASSERT_TRUE(read.ok());
  FileBytes& b = read->bytes;
  const char* start = b.view().data();
  if (!b.ExtendInPlace(4, " and more")) {
    EXPECT_EQ(b.view(), "head, tail");
    return;
  }
  EXPECT_EQ(b.view(), "head and more");
  EXPECT_EQ(b.view().data(), start);
  ASSERT_TRUE(b.ExtendInPlace(4, ""));
  EXPECT_EQ(b.view(), "head");
  EXPECT_FALSE(b.ExtendInPlace(5, "x"));
  EXPECT_FALSE(b.ExtendInPlace(0, std::string(64 << 20, 'x')));
  EXPECT_EQ(b.view(), "head");
  FileBytes text(std::string("text"));
  EXPECT_FALSE(text.ExtendInPlace(4, "!"));
}

TEST(ReplaceFile, EachReplacementIsANewFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("f");
  Result<std::optional<FileIdentity>> none = StatFile(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Result<FileIdentity> first = ReplaceFile(path, "same");
  ASSERT_TRUE(first.ok()) << first.error().message();
  Result<FileContent> read = ReadWhole(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bytes.view(), "same");
  EXPECT_EQ(read->identity, *first);
  Result<std::optional<FileIdentity>> stat = StatFile(path);
  ASSERT_TRUE(stat.ok());
  EXPECT_EQ(*stat, std::optional<FileIdentity>(*first));

  // The same bytes again still make a new file: its identity tells it from
  // the one before, which only a comparison of bytes can call equal.
  Result<FileIdentity> second = ReplaceFile(path, "same");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(path), 0600u);
  }
}

inline const Error kWriterFailed = Error::Sentinel("writer failed");

// The writer gets a fresh temporary file beside the target; whatever it
// does, only a success of its own replaces the file, and no temporary file
// stays behind.
TEST(ReplaceFileWith, ReplacesOnlyWhenTheWriterSucceeds) {
  struct Case {
    const char* name;
    const char* writes;  // nullptr to write nothing
    bool fails;
    const char* want;
  };
  for (const Case& c : {Case{"fails before writing", nullptr, true, "old"},
                        Case{"fails after writing", "half", true, "old"},
                        Case{"writes", "new", false, "new"},
                        Case{"writes nothing", nullptr, false, ""}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(ReplaceFile(path, "old").ok());
    std::string temp;
    Error err = ReplaceFileWith(path, [&](const std::string& name) {
      temp = name;
      Result<FileContent> fresh = ReadWhole(name);
      EXPECT_TRUE(fresh.ok() && fresh->bytes.view().empty());
      if (c.writes != nullptr) {
        std::ofstream(name, std::ios::binary | std::ios::trunc) << c.writes;
      }
      return c.fails ? kWriterFailed : Error();
    });
    EXPECT_EQ(Is(err, kWriterFailed), c.fails);
    EXPECT_EQ(static_cast<bool>(err), c.fails);
    EXPECT_EQ(std::filesystem::path(temp).parent_path(),
              std::filesystem::path(path).parent_path());
    Result<FileContent> read = ReadWhole(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->bytes.view(), c.want);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
    if (testing::kHasModeBits) {
      EXPECT_EQ(testing::ModeBits(path), 0600u);
    }
  }
}

// A chain of links, relative and absolute, is written through to the file
// at its end; every link stays, and nothing is left beside any of them.
TEST(ReplaceFile, WritesThroughSymbolicLinks) {
  if (kIsWindows) GTEST_SKIP() << "links need a privilege on Windows";
  namespace fs = std::filesystem;
  TempDir dir;
  ASSERT_TRUE(testing::MakeDir(dir.file("real")));
  ASSERT_TRUE(testing::MakeDir(dir.file("links")));
  const std::string real = dir.file("real/vault.json");
  ASSERT_TRUE(ReplaceFile(real, "old").ok());
  fs::create_symlink("real/vault.json", dir.file("middle"));
  fs::create_symlink("../middle", dir.file("links/relative"));
  fs::create_symlink(dir.file("links/relative"), dir.file("links/absolute"));

  Result<std::string> resolved = ResolveLinks(dir.file("links/absolute"));
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_TRUE(fs::equivalent(*resolved, real));
  for (const char* name : {"links/absolute", "links/relative", "middle"}) {
    SCOPED_TRACE(name);
    const std::string link = dir.file(name);
    Result<FileIdentity> put = ReplaceFile(link, name);
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::ReadFile(real), name);
    EXPECT_EQ(StatFile(real)->value(), *put);
    Error err = ReplaceFileWith(link, [](const std::string& temp) {
      EXPECT_EQ(fs::path(temp).parent_path().filename(), "real");
      return Error();
    });
    EXPECT_FALSE(err);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(testing::ReadFile(real), "");
  }
  EXPECT_EQ(namesIn(dir.file("real")), std::vector<std::string>{"vault.json"});
  EXPECT_EQ(namesIn(dir.file("links")).size(), 2u);

  // A link to nothing makes the file it names; a loop is an error.
  fs::create_symlink("made", dir.file("dangling"));
  EXPECT_TRUE(ReplaceFile(dir.file("dangling"), "new").ok());
  EXPECT_EQ(testing::ReadFile(dir.file("made")), "new");
  fs::create_symlink("loop", dir.file("loop"));
  Result<FileIdentity> loop = ReplaceFile(dir.file("loop"), "x");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message(), "resolve " + dir.file("loop") +
                                        ": too many levels of symbolic links");
}

// Only what a killed replacement of this very file left, and only once it
// is old: the unique part must be exactly what the writer makes, and a
// directory or a link of that name is not a leftover.
TEST(RemoveStaleTemporaries, RemovesOnlyOldFilesOfOurNaming) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string path = dir.file("vault.json");
  ASSERT_TRUE(ReplaceFile(path, "kept").ok());
  const std::string ours = kIsWindows ? ".tmp-4242-7-0a1b2c3d" : ".tmp-aZ09Xy";
  // Each one two hours old.
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"vault.json" + ours, true},
      {"vault.json.cache" + ours, false},  // another file's
      {"vault.json" + ours + "x", false},
      {"vault.json.tmp-", false},
      {"vault.json.tmp-abc", false},
      {"vault.json.tmp-aZ09X!", false},
      {"vault.json.tmp-4242-7-0a1b2c3g", false},
      {"vault.json.tmp-notes.txt", false},
      {"other.json" + ours, false},
  };
  const auto twoHoursAgo =
      fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const Case& c : cases) {
    testing::WriteFile(dir.file(c.name), "left");
    fs::last_write_time(dir.file(c.name), twoHoursAgo);
  }
  const std::string fresh =
      "vault.json" +
      std::string(kIsWindows ? ".tmp-1-2-00000000" : ".tmp-Fresh1");
  testing::WriteFile(dir.file(fresh), "busy");
  ASSERT_TRUE(testing::MakeDir(dir.file("vault.json.tmp-dir000")));
  // Windows may refuse a directory's time; it is passed over there by its
  // attributes, whatever its age.
  std::error_code refused;
  fs::last_write_time(dir.file("vault.json.tmp-dir000"), twoHoursAgo, refused);
  if (!kIsWindows) {
    fs::create_symlink(dir.file("vault.json" + ours),
                       dir.file("vault.json.tmp-link00"));
  }

  EXPECT_EQ(RemoveStaleTemporaries(path, std::chrono::hours(1)), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed);
  }
  EXPECT_TRUE(fs::exists(dir.file(fresh)));
  EXPECT_TRUE(fs::is_directory(dir.file("vault.json.tmp-dir000")));
  if (!kIsWindows) {
    EXPECT_TRUE(fs::is_symlink(dir.file("vault.json.tmp-link00")));
  }
  EXPECT_EQ(testing::ReadFile(path), "kept");
}

TEST(LockFile, OneHolderAtATime) {
  TempDir dir;
  const std::string path = dir.file("v.lock");
  Result<FileLock> held = LockFile(path, milliseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().message();
  if (testing::kHasModeBits) {
    EXPECT_EQ(testing::ModeBits(path), 0600u);
  }

  Result<FileLock> busy = LockFile(path, milliseconds(20));
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(Is(busy.error(), kLockHeld));

  // A move hands the lock over; destroying the holder releases it, and a
  // waiter that is still trying gets it.
  FileLock holder = std::move(*held);
  EXPECT_FALSE(LockFile(path, milliseconds(0)).ok());
  std::thread release([&holder] {
    std::this_thread::sleep_for(milliseconds(50));
    holder = FileLock();
  });
  Result<FileLock> waited = LockFile(path, std::chrono::seconds(30));
  release.join();
  EXPECT_TRUE(waited.ok());
  // The lock file is never removed.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"v.lock"});
}

}  // namespace
}  // namespace vault
