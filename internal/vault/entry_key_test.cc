#include "internal/vault/entry_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vault {
namespace {

// A prefix holds an exact key exactly when the key's id begins with it, as
// comparing the texts says.
TEST(KeyPrefix, HoldsWhatTheTextsSay) {
  const std::string id = "0123456789abcdef01234567";
  const std::string other = "0123456789abcdef01234568";
  ASSERT_TRUE(EntryKey::Of(id).exact());
  ASSERT_TRUE(EntryKey::Of(other).exact());
  for (const std::string& query :
       {std::string("0"), std::string("01"), std::string("0123"),
        std::string("01234"), std::string("0123456789abcdef"),
        std::string("0123456789abcdef0"),
        std::string("0123456789abcdef0123456"), id, other, std::string("1"),
        std::string("0124"), std::string("0123456789abcdef11"),
        std::string("0123456789abcdef01234566")}) {
    SCOPED_TRACE(query);
    const std::optional<KeyPrefix> p = KeyPrefix::Of(query);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->holds(EntryKey::Of(id)), id.starts_with(query));
    EXPECT_EQ(p->holds(EntryKey::Of(other)), other.starts_with(query));
  }
}

TEST(KeyPrefix, RefusesWhatNoExactKeyBeginsWith) {
  for (const char* query : {"", "0123456789ABCDEF", "012g",
                            "0123456789abcdef012345678", " 0123", "0x12"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(KeyPrefix::Of(query).has_value());
  }
}

}  // namespace
}  // namespace vault
