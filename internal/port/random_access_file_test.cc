/*
 * Checks reads inside, across and past the end of a ten-byte temporary file, and the exact message
 * when the file is missing.
 */
#include "internal/port/random_access_file.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/vault/testutil.h"

namespace vault {
namespace {

TEST(RandomAccessFile, ReadsAtOffsetsUpToTheEnd) {
  testing::TempDir dir;
  testing::WriteFile(dir.file("f"), "0123456789");
  Result<RandomAccessFile> f = RandomAccessFile::Open(dir.file("f"));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->size(), 10);
  struct Case {
    int64_t offset;
    size_t n;
    std::string want;
  };
  // Asking for 10 bytes at offset 7 returns 3, since only "789" is left. Offsets 10 and 20 give 0
  // bytes and no error, as does a request for no bytes at all.
  for (const Case& c : {Case{0, 4, "0123"}, Case{7, 10, "789"}, Case{10, 4, ""},
                        Case{20, 4, ""}, Case{3, 0, ""}}) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.n, '\0');
    Result<size_t> got = f->ReadAt(c.offset, buf.data(), c.n);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(buf.substr(0, *got), c.want);
  }
}

TEST(RandomAccessFile, ErrorsNameThePath) {
  testing::TempDir dir;
  Result<RandomAccessFile> missing = RandomAccessFile::Open(dir.file("no"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.file("no") + ": no such file or directory");
}

}  // namespace
}  // namespace vault
