#include "internal/crypto/argon2.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifdef KS_HAVE_LIBARGON2
#include "internal/crypto/argon2_oracle.h"
#endif
#include "internal/base/encoding.h"
#include "internal/port/memory.h"

namespace vault {
namespace {

const char* isaName(Argon2Isa isa) {
  switch (isa) {
    case Argon2Isa::kPortable:
      return "portable";
    case Argon2Isa::kAvx2:
      return "avx2";
    case Argon2Isa::kAvx512:
      return "avx512";
  }
  return "?";
}

}  // namespace

void PrintTo(Argon2Isa isa, std::ostream* os) { *os << isaName(isa); }

namespace {

// libargon2's Argon2id of the same input, in hex.
std::string oracle(const Argon2Input& in) {
#ifdef KS_HAVE_LIBARGON2
  const std::string tag = libargon2Tag(in, in.lanes);
  return tag.size() == kArgon2TagSize ? HexEncode(tag) : tag;
#else
  (void)in;
  return "";
#endif
}

std::string ours(const Argon2Input& in, Argon2Isa isa, uint32_t threads) {
  Result<SecretBytes> tag = argon2idHash(in, isa, threads);
  if (!tag.ok()) return tag.error().message();
  return HexEncode(tag->Reveal());
}

// Bytes that differ from position to position, so that a swapped or
// truncated input shows.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(i * 131 + seed * 7 + (i >> 8));
  return s;
}

class Argon2IsaTest : public testing::TestWithParam<Argon2Isa> {
 protected:
  void SetUp() override {
    if (!argon2CpuHas(GetParam())) {
      GTEST_SKIP() << "this CPU lacks " << isaName(GetParam());
    }
  }
};

// RFC 9106's Argon2id vector (32 KiB, 3 passes, 4 lanes, secret value and
// associated data).
TEST_P(Argon2IsaTest, MatchesRfc9106Vector) {
  const std::string password(32, '\x01'), salt(16, '\x02'), secret(8, '\x03'),
      ad(12, '\x04');
  for (uint32_t threads : {1, 2, 4}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(
        ours({password, salt, secret, ad, 3, 32, 4}, GetParam(), threads),
        "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  }
}

// Against libargon2 over the shapes that take different paths: the least
// memory for the lanes, memory that is not a multiple of 4 x lanes (rounded
// down), segments longer than the 128 addresses of one address block, one to
// eight lanes on one thread, on fewer threads than lanes (threads that step
// two lanes in turn, and one left over) and on a thread per lane, one to
// four passes, and empty or long inputs.
TEST_P(Argon2IsaTest, MatchesLibargon2) {
#ifndef KS_HAVE_LIBARGON2
  GTEST_SKIP()
      << "built without libargon2 (a Windows build whose deps lack it)";
#endif
  struct Case {
    uint32_t time, memKiB, lanes;
    std::vector<uint32_t> threads;
    std::string password, salt, secret, ad;
  };
  const std::string salt16 = pattern(16, 1);
  const Case cases[] = {
      {1, 8, 1, {1}, "pw", "saltsalt", "", ""},
      {2, 11, 1, {1}, "", salt16, "", ""},
      {4, 16, 2, {1, 2}, pattern(1, 2), salt16, "", ""},
      {3, 33, 2, {2}, "password", pattern(8, 3), pattern(1, 4), pattern(1, 5)},
      {1, 31, 3, {1, 3}, "pw", salt16, "", ""},
      {2, 64, 8, {1, 3, 8}, "pw", salt16, "k", "x"},
      {1, 100, 8, {8}, pattern(300, 6), salt16, "", ""},
      {3, 517, 1, {1}, "pw", pattern(1000, 7), "", ""},
      {1, 2061, 1, {1}, pattern(128, 8), salt16, pattern(64, 9), ""},
      {2, 2051, 4, {2, 4}, "pw", salt16, "", pattern(200, 10)},
      {4, 1500, 5, {3}, pattern(10000, 11), pattern(33, 12), "", ""},
      {1, 4096, 4, {4}, "", salt16, pattern(32, 13), pattern(32, 14)},
      {2, 3000, 7, {2, 7}, "pw", salt16, "", ""},
  };
  for (const Case& c : cases) {
    const Argon2Input in{c.password, c.salt,   c.secret, c.ad,
                         c.time,     c.memKiB, c.lanes};
    const std::string want = oracle(in);
    for (uint32_t threads : c.threads) {
      SCOPED_TRACE(testing::Message()
                   << "time " << c.time << ", " << c.memKiB << " KiB, "
                   << c.lanes << " lanes on " << threads << " threads");
      EXPECT_EQ(ours(in, GetParam(), threads), want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachIsa, Argon2IsaTest,
                         testing::Values(Argon2Isa::kPortable, Argon2Isa::kAvx2,
                                         Argon2Isa::kAvx512),
                         [](const testing::TestParamInfo<Argon2Isa>& info) {
                           return isaName(info.param);
                         });

#if !defined(__SANITIZE_ADDRESS__)  // which reserves far more than 1 GiB
// Exits 0 when hashing with more memory than a 1 GiB address space allows
// fails with the documented error, 2 when the space cannot be capped.
void hashBeyondCappedAddressSpace() {
  if (!CapAddressSpace(size_t{1} << 30)) std::_Exit(2);
  const Argon2Input in{"pw", "saltsalt", "", "", 1, 4u << 20, 1};
  Result<SecretBytes> tag = argon2idHash(in, Argon2Isa::kPortable, 1);
  const bool asDocumented =
      !tag.ok() && tag.error().message() == "argon2id: Memory allocation error";
  std::_Exit(asDocumented ? 0 : 1);
}

// A work area the system will not give is an error, not a crash. The child
// process alone has its address space capped.
TEST(Argon2DeathTest, ReportsMemoryThatCannotBeHad) {
  if (!kCanCapAddressSpace) GTEST_SKIP() << "no address-space cap here";
  EXPECT_EXIT(hashBeyondCappedAddressSpace(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace vault
