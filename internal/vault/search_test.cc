#include "internal/vault/search.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vault {
namespace {

Entry entry(const char* name, const char* url, const char* user,
            const char* notes = "", const char* password = "") {
  Entry e;
  static_cast<Item&>(e) =
      Item{name, user, SecretString(password), url, SecretString(notes)};
  return e;
}

// Entries only move: a list is built by moving them in, and each search is
// given copies.
template <typename... E>
std::vector<Entry> listOf(E... e) {
  std::vector<Entry> out;
  (out.push_back(std::move(e)), ...);
  return out;
}

std::vector<Entry> copies(const std::vector<Entry>& entries) {
  std::vector<Entry> out;
  for (const Entry& e : entries) out.push_back(e.Clone());
  return out;
}

TEST(MatchingEntries, NameUrlOrUserCaseInsensitively) {
  const std::vector<Entry> all = listOf(
      entry("GitHub", "https://github.com", "ada"),
      entry("Bücherei", "", "LESERIN", "hub in the notes", "hub-password"),
      entry("mail", "https://mail.example", "ada@example.com"));
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"GitHub", "Bücherei", "mail"}},
      {"HUB", {"GitHub"}},                    // never the notes or the password
      {"BÜCH", {"Bücherei"}},                 // beyond ASCII
      {"leserin", {"Bücherei"}},              // by user
      {"example", {"mail"}},                  // by URL and user
      {" ", {"GitHub", "Bücherei", "mail"}},  // the joining spaces
      {"hub.com ada", {"GitHub"}},            // across the joins
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    for (const Entry& e : MatchingEntries(copies(all), c.query)) {
      got.push_back(e.Name);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vault

namespace vault {
namespace {

Entry tagged(const char* name, std::vector<std::string> tags) {
  Entry e;
  e.Name = name;
  e.Tags = std::move(tags);
  return e;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Name);
  return out;
}

TEST(MatchingEntries, Tags) {
  const std::vector<Entry> all = listOf(tagged("a", {"Finance", "Ärzte"}),
                                        tagged("b", {"fun"}), tagged("c", {}));
  EXPECT_EQ(names(MatchingEntries(copies(all), "FINAN")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(names(MatchingEntries(copies(all), "ärz")),
            std::vector<std::string>{"a"});
  EXPECT_EQ(names(MatchingEntries(copies(all), "fun")),
            std::vector<std::string>{"b"});
}

TEST(TaggedEntries, WholeTagsUnderCaseFolding) {
  const std::vector<Entry> all =
      listOf(tagged("a", {"Work", "ΣΊΣΥΦΟΣ"}), tagged("b", {"workshop"}),
             tagged("c", {"home", "WORK"}));
  struct Case {
    const char* tag;
    std::vector<std::string> want;
  };
  for (const Case& c :
       {Case{"work", {"a", "c"}}, Case{" Work ", {"a", "c"}}, Case{"wor", {}},
        Case{"σίσυφος", {"a"}}, Case{"", {}}}) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(names(TaggedEntries(copies(all), c.tag)), c.want);
  }
}

}  // namespace
}  // namespace vault
