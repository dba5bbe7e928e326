#include "cmd/ks-mcp/settings.h"

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ksmcp {
namespace {

// A home directory, given in the variables of both systems, and the
// default vault path under it, joined with this system's separator.
constexpr char kHome[] = "/tmp/ks-home";
const char kSep = static_cast<char>(std::filesystem::path::preferred_separator);
const std::string kDefaultPath = std::string(kHome) + kSep + ".config" + kSep +
                                 "kestrava" + kSep + "vault.json";

using Env = std::map<std::string, std::string>;

vault::Result<Settings> from(const Env& env) {
  return settingsFrom([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, FromEnvironment) {
  struct Case {
    Env env;
    std::string path;
    Access access;
  };
  auto withHome = [](Env env) {
    env["HOME"] = kHome;
    env["USERPROFILE"] = kHome;
    return env;
  };
  const Case cases[] = {
      {withHome({}), kDefaultPath, Access::kReadWrite},
      {withHome({{"KS_VAULT", ""}, {"KS_MASTER", ""}}), kDefaultPath,
       Access::kReadWrite},
      {withHome({{"KS_VAULT", "v.json"}, {"KS_MASTER", " pw "}}), "v.json",
       Access::kReadWrite},
      {withHome({{"KS_MCP_READONLY", "1"}}), kDefaultPath, Access::kReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vault::Result<Settings> s = from(c.env);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->vaultPath, c.path);
    EXPECT_EQ(s->access, c.access);
  }
}

// A switch that protects the vault takes the common spellings of yes, and
// a value it does not know stops the start rather than leaving the vault
// open to writes.
TEST(Settings, SwitchesFailClosed) {
  struct Case {
    const char* value;
    bool readOnly;
    bool valid;
  };
  const Case cases[] = {
      {"1", true, true},      {"true", true, true}, {"TRUE", true, true},
      {"Yes", true, true},    {"on", true, true},   {"0", false, true},
      {"false", false, true}, {"No", false, true},  {"OFF", false, true},
      {"", false, true},      {"01", false, false}, {" 1", false, false},
      {"1 ", false, false},   {"y", false, false},  {"enabled", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vault::Result<Settings> s =
        from({{"HOME", kHome}, {"USERPROFILE", kHome}, {"KS_MCP_READONLY", c.value}});
    ASSERT_EQ(s.ok(), c.valid);
    if (s.ok()) {
      EXPECT_EQ(s->access, c.readOnly ? Access::kReadOnly : Access::kReadWrite);
    } else {
      EXPECT_EQ(s.error().message(),
                "KS_MCP_READONLY is " + vault::Quote(c.value) +
                    ": use 1, true, yes or on, or 0, false, no, off or "
                    "nothing");
    }
  }
}

TEST(Settings, ConsentSwitches) {
  struct Case {
    Env env;
    Reveal reveal;
    ConfirmWrites confirm;
    const char* err;
  };
  const Case cases[] = {
      {{}, Reveal::kAsk, ConfirmWrites::kAsk, nullptr},
      {{{"KS_MCP_REVEAL", "never"}},
       Reveal::kNever,
       ConfirmWrites::kAsk,
       nullptr},
      {{{"KS_MCP_REVEAL", "NEVER"}, {"KS_MCP_CONFIRM_WRITES", "0"}},
       Reveal::kNever,
       ConfirmWrites::kNever,
       nullptr},
      {{{"KS_MCP_REVEAL", "ask"}, {"KS_MCP_CONFIRM_WRITES", "yes"}},
       Reveal::kAsk,
       ConfirmWrites::kAsk,
       nullptr},
      {{{"KS_MCP_REVEAL", "always"}},
       Reveal::kAsk,
       ConfirmWrites::kAsk,
       "KS_MCP_REVEAL is \"always\": use never, ask or nothing"},
      {{{"KS_MCP_CONFIRM_WRITES", "nope"}},
       Reveal::kAsk,
       ConfirmWrites::kAsk,
       "KS_MCP_CONFIRM_WRITES is \"nope\": use 1, true, yes or on, or 0, "
       "false, no, off or nothing"},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    env["HOME"] = kHome;
    env["USERPROFILE"] = kHome;
    vault::Result<Settings> s = from(env);
    if (c.err != nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->reveal, c.reveal);
    EXPECT_EQ(s->confirmWrites, c.confirm);
  }
}

}  // namespace
}  // namespace ksmcp
