#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cmd/ks-server/commands.h"

namespace ks_server {
namespace {

TEST(Flags, Forms) {
  struct Case {
    Args args;
    std::string listen;
    bool insecure;
    Args operands;
    bool wantErr;
  };
  const Case cases[] = {
      {{}, "127.0.0.1:8420", false, {}, false},
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1:0", false, {}, false},
      {{"-listen=[::1]:9", "--insecure-http", "f"},
       "[::1]:9",
       true,
       {"f"},
       false},
      {{"--", "--listen"}, "127.0.0.1:8420", false, {"--listen"}, false},
      {{"--listen"}, "", false, {}, true},
      {{"--insecure-http=true"}, "", false, {}, true},
      {{"--nope"}, "", false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f;
    f.Text("listen", "127.0.0.1:8420");
    f.Switch("insecure-http");
    Error err = f.Parse(c.args);
    ASSERT_EQ(static_cast<bool>(err), c.wantErr);
    if (err) {
      EXPECT_TRUE(vault::Is(err, kUsageError));
      continue;
    }
    EXPECT_EQ(f.text("listen"), c.listen);
    EXPECT_EQ(f.given("insecure-http"), c.insecure);
    EXPECT_EQ(f.operands(), c.operands);
  }
}

TEST(DefaultDatabase, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"KS_SERVER_DB", "postgresql://db/ks"}, {"XDG_DATA_HOME", "/x"}},
       "postgresql://db/ks"},
      {{{"KS_SERVER_DB", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "sqlite:/x/kestrava/server.db"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "sqlite:/h/.local/share/kestrava/server.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(DefaultDatabase(getenv), c.want);
  }
}

}  // namespace
}  // namespace ks_server
