#include "cmd/ks/env_file.h"

#include <gtest/gtest.h>

#include <string>

namespace ks {
namespace {

std::string assignments(std::string_view text) {
  vault::Result<std::vector<EnvAssignment>> got = ParseEnvFile(text);
  if (!got.ok()) return "error: " + got.error().message();
  std::string out;
  for (const EnvAssignment& a : *got) {
    out += std::to_string(a.Line) + ":" + a.Name + "=[" +
           std::string(a.Value.Reveal()) + "]";
  }
  return out;
}

TEST(ParseEnvFile, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"A=1\n\n# comment\n  B = two words \n",
                "1:A=[1]4:B=[two words]"},
           Case{"export TOKEN=ks://api/password\r\n",
                "1:TOKEN=[ks://api/password]"},
           Case{"Q=\"a # b\"\nS='x'\nE=\nU=\"half\n",
                "1:Q=[a # b]2:S=[x]3:E=[]4:U=[\"half]"},
           Case{"_x9=a=b", "1:_x9=[a=b]"},
           Case{"A=1\nno equals sign\n", "error: line 2: not NAME=VALUE"},
           Case{"9A=1", "error: line 1: not NAME=VALUE"},
           Case{"=secret", "error: line 1: not NAME=VALUE"},
           Case{"A-B=secret", "error: line 1: not NAME=VALUE"},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(assignments(c.in), c.want);
  }
}

}  // namespace
}  // namespace ks
