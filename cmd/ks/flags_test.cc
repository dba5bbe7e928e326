#include <gtest/gtest.h>

#include <sstream>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"

namespace ks {
namespace {

FlagSet itemFlags() {
  FlagSet fs("add");
  fs.Text("user", "", "username");
  fs.Int("gen", 0, "generate password of this length");
  fs.Bool("show", false, "print passwords");
  return fs;
}

TEST(Parse, FlagsAndWordsInAnyOrder) {
  struct Case {
    Args in;
    Args positional;
    std::string user;
    int64_t gen;
    bool show;
  };
  for (const Case& c : {
           Case{{"--user", "bob", "github", "-gen", "7"}, {"github"}, "bob", 7, false},
           Case{{"--", "-dash"}, {"-dash"}, "", 0, false},
           Case{{"a", "--", "--user", "--user=x"}, {"a", "--user"}, "x", 0, false},
           Case{{"-show", "x", "-show=false"}, {"x"}, "", 0, false},
           Case{{"--gen=0x1F", "--gen", "010"}, {}, "", 8, false},
           Case{{"--gen=-0b1_1", "-", "y"}, {"-", "y"}, "", -3, false},
           Case{{"--user=a=b", "--show=T"}, {}, "a=b", 0, true},
       }) {
    FlagSet fs = itemFlags();
    std::ostringstream err;
    Result<Args> got = parse(fs, c.in, err);
    ASSERT_TRUE(got.ok()) << err.str();
    EXPECT_EQ(*got, c.positional);
    EXPECT_EQ(fs.text("user"), c.user);
    EXPECT_EQ(fs.integer("gen"), c.gen);
    EXPECT_EQ(fs.on("show"), c.show);
    EXPECT_EQ(err.str(), "");
  }
}

TEST(Parse, ErrorsPrintMessageAndFlagList) {
  const std::string list =
      "Usage of add:\n  -gen int\n    \tgenerate password of this length\n"
      "  -show\n    \tprint passwords\n  -user string\n    \tusername\n";
  struct Case {
    Args in;
    std::string message;
  };
  for (const Case& c : {
           Case{{"--nosuch"}, "flag provided but not defined: -nosuch\n"},
           Case{{"---x"}, "bad flag syntax: ---x\n"},
           Case{{"--=x"}, "bad flag syntax: --=x\n"},
           Case{{"--user"}, "flag needs an argument: -user\n"},
           Case{{"--gen", "1.5"}, "invalid value \"1.5\" for flag -gen: parse error\n"},
           Case{{"--gen", "0x"}, "invalid value \"0x\" for flag -gen: parse error\n"},
           Case{{"--gen=1__0"}, "invalid value \"1__0\" for flag -gen: parse error\n"},
           Case{{"--gen", "9223372036854775808"},
                "invalid value \"9223372036854775808\" for flag -gen: value out of range\n"},
           Case{{"--show=yes"}, "invalid boolean value \"yes\" for -show: parse error\n"},
       }) {
    SCOPED_TRACE(c.in[0]);
    FlagSet fs = itemFlags();
    std::ostringstream err;
    Result<Args> got = fs.Parse(c.in, err);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(vault::Is(got.error(), kFlagError));
    EXPECT_EQ(err.str(), c.message + list);
  }
  FlagSet fs = itemFlags();
  std::ostringstream err;
  Result<Args> help = fs.Parse({"-help", "--nosuch"}, err);
  ASSERT_FALSE(help.ok());
  EXPECT_TRUE(vault::Is(help.error(), kHelpShown));
  EXPECT_EQ(err.str(), list);
  EXPECT_EQ(fs.Parse({"--gen=-9223372036854775808"}, err).ok(), true);
}

TEST(Parse, ListFlagsKeepEveryValueInOrder) {
  FlagSet fs("edit");
  fs.List("tag", "add a tag");
  fs.Text("user", "", "username");
  std::ostringstream err;
  Result<Args> got = parse(
      fs,
      {"--tag", "b", "x", "-tag=a", "--user", "u1", "--tag", "", "--user=u2"},
      err);
  ASSERT_TRUE(got.ok()) << err.str();
  EXPECT_EQ(*got, Args{"x"});
  EXPECT_EQ(fs.list("tag"), (Args{"b", "a", ""}));
  EXPECT_EQ(fs.text("user"), "u2");  // a plain text flag keeps its last
  EXPECT_FALSE(fs.Parse({"--tag"}, err).ok());
  EXPECT_EQ(err.str(),
            "flag needs an argument: -tag\nUsage of edit:\n"
            "  -tag string\n    \tadd a tag\n"
            "  -user string\n    \tusername\n");
}

TEST(ScanInt, ReadsLikeAFormattedScan) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  for (const Case& c : {Case{"40", 40}, Case{"abc", std::nullopt}, Case{"0", 0},
                        Case{"  +12x", 12}, Case{"-3", -3}, Case{"0x1f", 31},
                        Case{"017", 15}, Case{"08", 0}, Case{"0b101", 5},
                        Case{"", std::nullopt}, Case{"-", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(scanInt(c.in), c.want);
  }
}

TEST(Gen, DrawsFromTheAlphabet) {
  EXPECT_EQ(gen(0), "");
  const std::string p(gen(2000).Reveal());
  ASSERT_EQ(p.size(), 2000u);
  EXPECT_EQ(p.find_first_not_of(kAlphabet), std::string::npos);
  // 2000 draws over 69 symbols: every symbol shows up with near certainty.
  for (char c : kAlphabet) EXPECT_NE(p.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace ks
