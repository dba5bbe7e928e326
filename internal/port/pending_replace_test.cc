#include "internal/port/pending_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/vault/testutil.h"

namespace vault {
namespace {

using testing::TempDir;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// Finishing puts head and tail in place of the file, as one replacement
// that leaves nothing beside it; one dropped before it changes nothing.
TEST(PendingReplace, FinishingReplacesDroppingLeavesNothing) {
  TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(ReplaceFile(path, "old").ok());
  Result<std::optional<FileIdentity>> before = StatFile(path);
  ASSERT_TRUE(before.ok() && *before);

  std::optional<PendingReplace> dropped = PendingReplace::Start(path, "head");
  if (!dropped) GTEST_SKIP() << "no files without a name here";
  dropped.reset();
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});

  std::optional<PendingReplace> p = PendingReplace::Start(path, "head, ");
  ASSERT_TRUE(p);
  Result<FileIdentity> done = p->Finish("tail");
  ASSERT_TRUE(done.ok()) << done.error().message();
  Result<FileContent> now = ReadWhole(path);
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->bytes.view(), "head, tail");
  EXPECT_EQ(now->identity, *done);
  EXPECT_NE(done->inode, (*before)->inode);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  EXPECT_FALSE(p->Finish("again").ok());

  // A link is left to ReplaceFile, whatever it makes of one.
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(PendingReplace::Start(link, "head"));
}

}  // namespace
}  // namespace vault
