#include "internal/base/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace vault {
namespace {

TEST(Wipe, ZeroesTheBuffer) {
  std::string s = "not yet wiped";
  Wipe(s.data(), s.size());
  EXPECT_EQ(s, std::string(13, '\0'));
}

}  // namespace
}  // namespace vault
