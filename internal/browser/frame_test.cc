#include "internal/browser/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vault::browser {
namespace {

std::string lengthBytes(uint32_t n) {
  std::string out(sizeof n, '\0');
  std::memcpy(out.data(), &n, sizeof n);
  return out;
}

std::string frame(std::string_view body) {
  return lengthBytes(static_cast<uint32_t>(body.size())) + std::string(body);
}

// Serves input in pieces of at most `piece` bytes, as a pipe may.
ReadFn reader(const std::string& input, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  return [input, piece, pos](char* buf, size_t n) -> int64_t {
    const size_t k = std::min({n, piece, input.size() - *pos});
    std::memcpy(buf, input.data() + *pos, k);
    *pos += k;
    return static_cast<int64_t>(k);
  };
}

TEST(ReadFrame, Cases) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> bodies;  // read before the end or the error
    const char* wantErr;              // nullptr: ends cleanly
  };
  const std::string biggest(kMaxMessage, 'x');
  const std::vector<Case> cases = {
      {"nothing", "", {}, nullptr},
      {"two frames",
       frame(R"({"type":"status"})") + frame("{}"),
       {R"({"type":"status"})", "{}"},
       nullptr},
      {"empty body", frame(""), {""}, nullptr},
      {"the largest", frame(biggest), {biggest}, nullptr},
      {"a cut length",
       frame("{}") + "\x02\x00",
       {"{}"},
       "input ended inside a frame's length"},
      {"a cut body",
       lengthBytes(10) + "{}",
       {},
       "input ended after 2 of a frame's 10 bytes"},
      {"one byte too long",
       lengthBytes(kMaxMessage + 1),
       {},
       "request of 1048577 bytes: request exceeds 1 MiB"},
      {"no length at all",
       lengthBytes(0xffffffff) + "{}",
       {},
       "request of 4294967295 bytes: request exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1} << 21}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const ReadFn read = reader(c.input, piece);
      std::vector<std::string> got;
      Error err;
      for (;;) {
        Result<std::optional<SecretBytes>> r = ReadFrame(read);
        if (!r.ok()) {
          err = r.error();
          break;
        }
        if (!*r) break;
        got.emplace_back((*r)->Reveal());
      }
      EXPECT_EQ(got, c.bodies);
      if (c.wantErr == nullptr) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), c.wantErr);
      }
    }
  }
  EXPECT_TRUE(Is(ReadFrame(reader(lengthBytes(kMaxMessage + 1), 4)).error(),
                 kFrameTooLarge));
}

TEST(WriteFrame, WritesLengthThenBodyAndRefusesTooLong) {
  std::string out;
  const WriteFn write = [&out](const char* buf, size_t n) {
    out.append(buf, n);
    return true;
  };
  ASSERT_FALSE(WriteFrame(write, R"({"ok":true})"));
  EXPECT_EQ(out, frame(R"({"ok":true})"));

  out.clear();
  Error err = WriteFrame(write, std::string(kMaxMessage + 1, 'x'));
  EXPECT_EQ(err.message(), "reply of 1048577 bytes exceeds 1 MiB");
  EXPECT_EQ(out, "");

  const WriteFn broken = [](const char*, size_t) { return false; };
  EXPECT_TRUE(WriteFrame(broken, "{}"));
}

}  // namespace
}  // namespace vault::browser
