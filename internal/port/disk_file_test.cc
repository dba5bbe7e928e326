#include "internal/port/disk_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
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
