#include "internal/vault/entries_json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vault {
namespace {

Entry version(const char* id, int64_t n, Item item) {
  Entry e;
  static_cast<Item&>(e) = std::move(item);
  e.ID = id;
  e.N = n;
  e.At = Time::FromUnix(1700000000 + n, 250000000);
  return e;
}

TEST(WriteEntriesJson, OneVersionPerLine) {
  Item a{"a", "", SecretString("p1")};
  a.Tags = {"t"};
  std::vector<std::vector<Entry>> entries(2);
  entries[0].push_back(version("x", 1, std::move(a)));
  entries[0].push_back(version("x", 2, Item{"a", "", SecretString("p2")}));
  entries[1].push_back(version("y", 1, Item{"b"}));
  std::ostringstream out;
  WriteEntriesJson(out, entries);
  EXPECT_EQ(
      out.str(),
      "[\n"
      R"({"ID":"x","N":1,"At":"2023-11-14T22:13:21.25Z","name":"a","password":"p1","tags":["t"]},)"
      "\n"
      R"({"ID":"x","N":2,"At":"2023-11-14T22:13:22.25Z","name":"a","password":"p2"},)"
      "\n"
      R"({"ID":"y","N":1,"At":"2023-11-14T22:13:21.25Z","name":"b"})"
      "\n]\n");
  std::ostringstream none;
  WriteEntriesJson(none, {});
  EXPECT_EQ(none.str(), "[]\n");
}

TEST(ReadEntriesJson, GroupsByIdInOrderOfNumbers) {
  Result<ParsedExport> got = ReadEntriesJson(R"([
    {"ID":"x","N":2,"At":"2024-01-02T00:00:00Z","name":"a","password":"new"},
    {"ID":"y","N":1,"name":"b","password":"q","deleted":true},
    {"ID":"x","N":1,"At":"2023-01-02T00:00:00+02:00","name":"a","password":"old"},
    {"name":"hand-made","password":"h","fields":[{"name":"f","value":"v"}]},
    {"name":"another","password":"h"}
  ])");
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::vector<std::vector<std::string>> ids;
  for (const ImportedEntry& e : got->entries) {
    ids.emplace_back();
    for (const ImportedEntry::Revision& r : e.revisions) {
      ids.back().push_back(std::string(r.item.Password.Reveal()) + "@" +
                           r.at.Format());
    }
  }
  EXPECT_EQ(ids,
            (std::vector<std::vector<std::string>>{
                {"old@2023-01-02T00:00:00+02:00", "new@2024-01-02T00:00:00Z"},
                {"q@0001-01-01T00:00:00Z"},
                {"h@0001-01-01T00:00:00Z"},
                {"h@0001-01-01T00:00:00Z"}}));
  EXPECT_TRUE(got->entries[1].revisions[0].item.Deleted);
  EXPECT_EQ(got->entries[2].revisions[0].item.Fields.size(), 1u);
}

TEST(ReadEntriesJson, Errors) {
  struct Case {
    const char* text;
    const char* want;  // after "reading JSON entries: "
  };
  const Case cases[] = {
      {R"({"items":[]})", "not a list of entries"},
      {R"([{"name":"a"},5])", "entry 2 is not an object"},
      {R"([{"N":"1"}])",
       "entry 1: N: cannot unmarshal string into a 64-bit integer"},
      {R"([{"password":1}])",
       "entry 1: password: cannot unmarshal number 1 into a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParsedExport> got = ReadEntriesJson(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              std::string("reading JSON entries: ") + c.want);
  }
}

}  // namespace
}  // namespace vault
