#include "internal/server/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/vault/kdf.h"

namespace server {
namespace {

// A header every check accepts; each case changes one thing.
vault::Header soundHeader() {
  vault::Header h;
  h.Email = "Me@Example.com";
  h.KDF = vault::KDF{std::string(16, 's'), 3, 65536, 4};
  h.WrappedKey = std::string(kWrappedKeySize, 'w');
  return h;
}

constexpr const char* kTime = "time must be 1 to 10";
constexpr const char* kThreads = "threads must be 1 to 255";
constexpr const char* kMemory =
    "memKiB must be from 8 times threads to 1048576";
constexpr const char* kEmail =
    "email must be 1 to 254 bytes of UTF-8 with an @ and no control "
    "characters";
constexpr const char* kSalt = "salt must be 16 to 64 bytes";
constexpr const char* kWrapped = "wrappedKey must be 72 bytes";

TEST(CheckHeader, BoundsAreTheClientsOwn) {
  struct Case {
    const char* name;
    std::function<void(vault::Header&)> change;
    const char* want;  // empty when accepted
  };
  auto kdf = [](uint32_t time, uint32_t memKiB, int64_t threads) {
    return [=](vault::Header& h) {
      h.KDF.Time = time;
      h.KDF.MemKiB = memKiB;
      h.KDF.Threads = threads;
    };
  };
  const Case cases[] = {
      {"sound", [](vault::Header&) {}, ""},
      {"cheapest", kdf(1, 8, 1), ""},
      {"most passes", kdf(10, 64, 1), ""},
      {"too many passes", kdf(11, 64, 1), kTime},
      {"no passes", kdf(0, 64, 1), kTime},
      {"all passes", kdf(0xFFFFFFFF, 64, 1), kTime},
      {"most memory", kdf(1, 1048576, 1), ""},
      {"too much memory", kdf(1, 1048577, 1), kMemory},
      {"all memory", kdf(1, 0xFFFFFFFF, 4), kMemory},
      {"8 KiB per lane", kdf(1, 32, 4), ""},
      {"under 8 KiB per lane", kdf(1, 31, 4), kMemory},
      {"most lanes", kdf(1, 2040, 255), ""},
      {"most lanes, too little memory", kdf(1, 2039, 255), kMemory},
      {"most lanes, most memory", kdf(1, 1048576, 255), ""},
      {"no lanes", kdf(1, 64, 0), kThreads},
      {"negative threads", kdf(1, 64, -255), kThreads},
      {"lanes 0 in the low bits", kdf(1, 64, 256), kThreads},
      // A client would run this with 1 lane; the header must say so.
      {"lanes 1 in the low bits", kdf(1, 64, 257), kThreads},
      {"short salt",
       [](vault::Header& h) { h.KDF.Salt = std::string(15, 's'); }, kSalt},
      {"long salt", [](vault::Header& h) { h.KDF.Salt = std::string(65, 's'); },
       kSalt},
      {"longest salt",
       [](vault::Header& h) { h.KDF.Salt = std::string(64, 's'); }, ""},
      {"no salt", [](vault::Header& h) { h.KDF.Salt.reset(); }, kSalt},
      {"short wrapped key",
       [](vault::Header& h) { h.WrappedKey = std::string(71, 'w'); }, kWrapped},
      {"long wrapped key",
       [](vault::Header& h) { h.WrappedKey = std::string(73, 'w'); }, kWrapped},
      {"no wrapped key", [](vault::Header& h) { h.WrappedKey.reset(); },
       kWrapped},
      {"longest email",
       [](vault::Header& h) { h.Email = std::string(253, 'a') + "@"; }, ""},
      {"long email",
       [](vault::Header& h) { h.Email = std::string(254, 'a') + "@"; }, kEmail},
      {"no email", [](vault::Header& h) { h.Email.clear(); }, kEmail},
      {"no @", [](vault::Header& h) { h.Email = "me.example.com"; }, kEmail},
      {"control", [](vault::Header& h) { h.Email = "me\t@x"; }, kEmail},
      {"C1 control", [](vault::Header& h) { h.Email = "me\xc2\x85@x"; },
       kEmail},
      {"not UTF-8", [](vault::Header& h) { h.Email = "m\xff@x"; }, kEmail},
      {"not ASCII", [](vault::Header& h) { h.Email = "j\xc3\xb6rg@x"; }, ""},
      // The email is checked first, then the salt, then the costs.
      {"several faults",
       [](vault::Header& h) {
         h.Email.clear();
         h.KDF.Time = 0;
       },
       kEmail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vault::Header h = soundHeader();
    c.change(h);
    vault::Error err = CheckHeader(h);
    EXPECT_EQ(err ? err.message() : "", c.want);
    // Whatever an account may hold, its devices derive.
    if (!err) {
      EXPECT_FALSE(vault::CheckKdf(h.KDF));
    }
  }
}

TEST(CheckAuthKey, WantsExactly32Bytes) {
  EXPECT_FALSE(CheckAuthKey(std::string(32, 'a')));
  for (const std::optional<std::string>& auth :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(std::string(31, 'a')),
        std::optional<std::string>(std::string(33, 'a'))}) {
    vault::Error err = CheckAuthKey(auth);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "auth must be 32 bytes");
  }
}

TEST(CheckVersion, IdNumberAndBlob) {
  constexpr const char* kId = "entryId must be 24 lowercase hexadecimal digits";
  constexpr const char* kN = "n must be at least 1";
  constexpr const char* kBlob = "blob must be 40 bytes to 1 MiB";
  struct Case {
    std::string id;
    int64_t n;
    std::optional<std::string> blob;
    const char* want;
  };
  const std::string id = "0123456789abcdef01234567";
  const Case cases[] = {
      {id, 1, std::string(40, 'x'), ""},
      {id, INT64_MAX, std::string(1 << 20, 'x'), ""},
      {"0123456789ABCDEF01234567", 1, std::string(40, 'x'), kId},
      {"0123456789abcdef0123456", 1, std::string(40, 'x'), kId},
      {"0123456789abcdef012345678", 1, std::string(40, 'x'), kId},
      {"0123456789abcdef0123456g", 1, std::string(40, 'x'), kId},
      {"", 1, std::string(40, 'x'), kId},
      {id, 0, std::string(40, 'x'), kN},
      {id, -1, std::string(40, 'x'), kN},
      {id, 1, std::string(39, 'x'), kBlob},
      {id, 1, std::string((1 << 20) + 1, 'x'), kBlob},
      {id, 1, std::nullopt, kBlob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.n));
    vault::Version v;
    v.EntryID = c.id;
    v.N = c.n;
    if (c.blob) v.Blob = *c.blob;
    vault::Error err = CheckVersion(v);
    EXPECT_EQ(err ? err.message() : "", c.want);
  }
}

TEST(FoldEmail, FoldsRuneByRuneAndKeepsInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Me@Example.COM", "me@example.com"},
      {"J\xc3\x96RG@x", "j\xc3\xb6rg@x"},  // Ö
      {"\xce\xa3@x", "\xcf\x83@x"},        // Σ to σ
      {"\xe2\x84\xaa@x", "k@x"},           // the Kelvin sign
      {"A\xff"
       "B@x",
       "a\xff"
       "b@x"},  // an invalid byte stays
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FoldEmail(c.in), c.want);
  }
  // Two different invalid texts never fold together.
  EXPECT_NE(FoldEmail("\xff@x"), FoldEmail("\xfe@x"));
}

}  // namespace
}  // namespace server
