/*
 * Checks that the result of reading a batch body does not depend on where its pieces end, and that
 * the item limit holds. The helper feeds a body through Put piece by piece, calls Finish only if
 * no Put failed, and reduces the outcome to an error text or one short answer per item. Each table
 * case is read once whole and compared with the expected values, then again in small pieces that
 * must give the same outcome.
 */
#include "internal/server/batch_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

const std::string kVersion =
    R"({"entryId":"0123456789abcdef01234567","n":1,"blob":")" +
    std::string(64, 'A') +
    R"(","createdAt":"2024-05-01T10:00:00Z","serverTime":"0001-01-01T00:00:00Z"})";

// What a body gives, cut into pieces of every size: the same each time.
struct Read {
  std::string error;                // empty when the body was taken
  std::vector<std::string> answer;  // per item: "v" or its invalid text
};

Read read(std::string_view body, size_t piece) {
  BatchBody b;
  Read out;
  vault::Error err;
  for (size_t at = 0; at < body.size() && !err; at += piece) {
    // substr shortens the last piece to what is left. An empty body never reaches Put, so Finish
    // alone judges it.
    err = b.Put(body.substr(at, piece));
  }
  if (!err) err = b.Finish();
  if (err) {
    out.error = err.message();
    return out;
  }
  for (const BatchBody::Item& item : b.items()) {
    out.answer.push_back(item.version ? "v" : item.invalid);
  }
  return out;
}

TEST(BatchBody, CutsTheArrayWhereverThePiecesEnd) {
  struct Case {
    std::string body;
    std::string error;  // a part of the error, or empty
    std::vector<std::string> answer;
  };
  // The x string holds brackets, a comma and an escaped quote, so counting them as structure would
  // cut the element in the wrong place.
  const std::string tricky =
      R"({"entryId":"0123456789abcdef01234567","n":2,"x":"]}\"{[,","blob":")" +
      std::string(64, 'B') + R"(","createdAt":"2024-05-01T10:00:00Z"})";
  const Case cases[] = {
      {" [ ] ", "", {}},
      {"[" + kVersion + "]", "", {"v"}},
      {"[" + kVersion + " ,\n" + tricky + "]", "", {"v", "v"}},
      {"[7, \"s\", [1,[2]], {\"entryId\":1}, null," + kVersion + "]",
       "",
       {"invalid version: a version must be a JSON object",
        "invalid version: a version must be a JSON object",
        "invalid version: a version must be a JSON object",
        "invalid version: entryId",
        "invalid version: a version must be a "
        "JSON object",
        "v"}},
      {"{}", "a batch must be a JSON array of versions", {}},
      {"", "malformed batch", {}},
      {"[" + kVersion, "malformed batch", {}},
      {"[" + kVersion + ",]", "malformed batch", {}},
      {"[" + kVersion + "]]", "malformed batch", {}},
      {"[" + kVersion + " " + kVersion + "]", "malformed batch", {}},
      {"[{\"a\":}]", "malformed batch", {}},
      {"[tru]", "malformed batch", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    const Read whole = read(c.body, c.body.size() + 1);
    if (c.error.empty()) {
      EXPECT_EQ(whole.error, "");
      ASSERT_EQ(whole.answer.size(), c.answer.size());
      for (size_t i = 0; i < c.answer.size(); ++i) {
        // Expected answers are matched as prefixes, so "invalid version: entryId" passes whatever
        // text follows it.
        EXPECT_EQ(whole.answer[i].substr(0, c.answer[i].size()), c.answer[i])
            << i;
      }
    } else {
      EXPECT_NE(whole.error.find(c.error), std::string::npos) << whole.error;
    }
    // Pieces of 1 put every byte in its own call, so the state, depth and escape flag must all
    // survive between calls.
    for (size_t piece : {1, 2, 3, 7, 64}) {
      const Read cut = read(c.body, piece);
      EXPECT_EQ(cut.error, whole.error) << piece;
      EXPECT_EQ(cut.answer, whole.answer) << piece;
    }
  }
}

TEST(BatchBody, HoldsAtMostABatchOfVersions) {
  std::string body = "[";
  // 1001 bare numbers, one over the limit: none is a version, yet each takes a place, and the last
  // is refused when ] completes it.
  for (int i = 0; i < 1001; ++i) body += std::string(i ? "," : "") + "1";
  body += "]";
  EXPECT_EQ(read(body, 100).error, "a batch holds at most 1000 versions");
}

}  // namespace
}  // namespace server
