#include "internal/vault/search.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

Entry entry(const char* name, const char* url, const char* user,
            const char* notes = "", const char* password = "") {
  Entry e;
  static_cast<Item&>(e) = Item{name, user, password, url, notes};
  return e;
}

TEST(MatchingEntries, NameUrlOrUserCaseInsensitively) {
  const std::vector<Entry> all = {
      entry("GitHub", "https://github.com", "ada"),
      entry("Bücherei", "", "LESERIN", "hub in the notes", "hub-password"),
      entry("mail", "https://mail.example", "ada@example.com"),
  };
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
    for (const Entry& e : MatchingEntries(all, c.query)) got.push_back(e.Name);
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vault
