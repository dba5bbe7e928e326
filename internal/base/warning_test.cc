#include "internal/base/warning.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vault {
namespace {

TEST(WarningLines, WritesEachMessageAsOneWarningLine) {
  std::ostringstream out;
  const WarningSink sink = WarningLines(out);
  Warn(sink, "version 2 of entry ab does not decrypt; skipped");
  Warn(sink, "");
  EXPECT_EQ(out.str(),
            "warning: version 2 of entry ab does not decrypt; skipped\n"
            "warning: \n");
  // Without a sink a warning goes nowhere.
  Warn(WarningSink(), "dropped");
}

}  // namespace
}  // namespace vault
