#include "internal/browser/host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/json/json.h"
#include "internal/vault/testutil.h"

namespace vault::browser {
namespace {

using testing::NewVault;
using testing::TempDir;

// The vault of a test, unlocked unless locked is set; each Changed is
// counted in the log the test reads.
class FakeAccess : public VaultAccess {
 public:
  FakeAccess(Vault& v, std::vector<std::string>& log) : v_(v), log_(log) {}
  Result<Vault*> Unlocked() override {
    if (locked) return nullptr;
    return &v_;
  }
  void Changed() override { log_.push_back("changed"); }
  bool locked = false;

 private:
  Vault& v_;
  std::vector<std::string>& log_;
};

// RFC 6238's SHA-1 secret, and its code at second 59 cut to six digits.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* kRfcCodeAt59 = "287082";

class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : v_(NewVault(dir_)),
        access_(v_, log_),
        host_(access_, "1.2.3", [] { return int64_t{59}; }) {
    github_ = add({"github",
                   "ada",
                   SecretString("pw-gh"),
                   "https://github.com/login",
                   {},
                   false,
                   SecretString(kRfcSecret)});
    gist_ = add({"gist", "bob", SecretString("pw-gist"), "gist.github.com"});
    lookalike_ = add(
        {"evil", "ada", SecretString("pw-evil"), "github.com.evil.example"});
    plain_ =
        add({"plain", "ada", SecretString("pw-plain"), "http://github.com"});
    const std::string gone =
        add({"gone", "eve", SecretString("pw-gone"), "github.com"});
    Item marker;
    marker.Name = "gone";
    marker.Deleted = true;
    EXPECT_TRUE(v_.Put(gone, marker).ok());
    gone_ = gone;
  }

  std::string add(const Item& item) {
    Result<Vault::PutResult> put = v_.Put("", item);
    EXPECT_TRUE(put.ok());
    return put.ok() ? put->id : "";
  }

  std::string replyTo(std::string_view body) {
    return std::string(host_.Reply(body).Reveal());
  }

  // The reply to body, with every id of the fixture written as its name.
  std::string ask(const std::string& body) {
    std::string reply = replyTo(body);
    for (const auto& [id, name] : {std::pair{github_, "GITHUB"},
                                   {gist_, "GIST"},
                                   {lookalike_, "EVIL"},
                                   {plain_, "PLAIN"},
                                   {gone_, "GONE"}}) {
      for (size_t at; (at = reply.find(id)) != std::string::npos;) {
        reply.replace(at, id.size(), name);
      }
    }
    return reply;
  }
  std::string fill(const std::string& origin, const std::string& id) {
    return ask(R"({"type":"fill","origin":")" + origin + R"(","id":")" + id +
               R"("})");
  }

  TempDir dir_;
  Vault v_;
  std::vector<std::string> log_;
  FakeAccess access_;
  Host host_;
  std::string github_, gist_, lookalike_, plain_, gone_;
};

TEST_F(HostTest, ListsTheSitesLiveEntriesBestFirstWithoutSecrets) {
  EXPECT_EQ(ask(R"({"type":"list","origin":"https://github.com"})"),
            R"({"ok":true,"entries":[)"
            R"({"id":"GITHUB","name":"github","username":"ada",)"
            R"("url":"https://github.com/login","totp":true},)"
            R"({"id":"GIST","name":"gist","username":"bob",)"
            R"("url":"gist.github.com","totp":false}]})");
  // gist.github.com's own page gets its entry first.
  EXPECT_EQ(ask(R"({"type":"list","origin":"https://gist.github.com"})")
                .find(R"({"ok":true,"entries":[{"id":"GIST")"),
            0u);
  EXPECT_EQ(ask(R"({"type":"list","origin":"http://github.com"})"),
            R"({"ok":true,"entries":[{"id":"PLAIN","name":"plain",)"
            R"("username":"ada","url":"http://github.com","totp":false}]})");
  EXPECT_EQ(ask(R"({"type":"list","origin":"https://example.com"})"),
            R"({"ok":true,"entries":[]})");
}

TEST_F(HostTest, FillsOnlyAnEntryOfThePagesSite) {
  EXPECT_EQ(fill("https://github.com", github_),
            R"({"ok":true,"username":"ada","password":"pw-gh","totp":")" +
                std::string(kRfcCodeAt59) + R"("})");
  EXPECT_EQ(fill("https://www.github.com", gist_),
            R"({"ok":true,"username":"bob","password":"pw-gist"})");
  const std::string refused =
      R"({"ok":false,"error":"entry does not belong to this site"})";
  for (const auto& [origin, id] : {
           std::pair<std::string, std::string>{"https://github.com",
                                               lookalike_},
           {"https://github.com.evil.example", github_},
           {"https://evilgithub.com", github_},
           {"http://github.com", github_},  // saved for https
           {"https://github.com", plain_},  // saved for http
           {"https://github.com", gone_},   // deleted
           {"https://github.com", "no-such-id"},
       }) {
    SCOPED_TRACE(origin + " " + id);
    EXPECT_EQ(fill(origin, id), refused);
  }
}

TEST_F(HostTest, SavesANewEntryThenNewVersionsOfIt) {
  const std::string save =
      R"({"type":"save","origin":"https://shop.example.co.uk:8443/",)";
  std::string reply = replyTo(save + R"("username":"ada","password":"first"})");
  ASSERT_TRUE(reply.starts_with(R"({"ok":true,"id":")")) << reply;
  EXPECT_TRUE(reply.ends_with(R"(","version":1,"created":true})")) << reply;
  const std::string id = reply.substr(17, 24);
  Result<Entry> e = v_.find(id, false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Name, "shop.example.co.uk");
  EXPECT_EQ(e->URL, "https://shop.example.co.uk:8443");
  EXPECT_EQ(e->Username, "ada");
  EXPECT_EQ(e->Password, "first");
  host_.Settle();
  EXPECT_EQ(log_, std::vector<std::string>{"changed"});

  // Another page of the same site, the same user name: a new version.
  reply = replyTo(R"({"type":"save","origin":"https://www.example.co.uk",)"
                  R"("username":"ada","password":"second"})");
  EXPECT_EQ(reply,
            R"({"ok":true,"id":")" + id + R"(","version":2,"created":false})");
  host_.Settle();
  e = v_.find(id, false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Password, "second");
  EXPECT_EQ(e->URL, "https://shop.example.co.uk:8443");

  // The same password again changes nothing.
  reply = replyTo(R"({"type":"save","origin":"https://www.example.co.uk",)"
                  R"("username":"ada","password":"second"})");
  EXPECT_EQ(reply,
            R"({"ok":true,"id":")" + id + R"(","version":2,"created":false})");
  host_.Settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"changed", "changed"}));

  // Another user name on the site is another entry.
  reply = replyTo(save + R"("username":"bob","password":"x"})");
  EXPECT_TRUE(reply.ends_with(R"(","version":1,"created":true})")) << reply;
}

TEST_F(HostTest, LockedRefusesAllButStatusAndGenerate) {
  access_.locked = true;
  const std::string locked =
      R"({"ok":false,"error":"locked","hint":"run ks unlock"})";
  for (const std::string body : {
           R"({"type":"list","origin":"https://github.com"})",
           R"({"type":"fill","origin":"https://github.com","id":"x"})",
           R"({"type":"save","origin":"https://github.com","password":"p"})",
       }) {
    SCOPED_TRACE(body);
    EXPECT_EQ(ask(body), locked);
  }
  EXPECT_EQ(ask(R"({"type":"status"})"),
            R"({"ok":true,"locked":true,"version":"ks 1.2.3"})");
  access_.locked = false;
  EXPECT_EQ(ask(R"({"type":"status"})"),
            R"({"ok":true,"locked":false,"version":"ks 1.2.3"})");
}

TEST_F(HostTest, GeneratesFromTheAlphabet) {
  for (int length : {1, 24, 128}) {
    Result<json::Value> reply = json::Parse(replyTo(
        R"({"type":"generate","length":)" + std::to_string(length) + "}"));
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->members().size(), 2u);
    const std::string& password = reply->members()[1].second.text();
    EXPECT_EQ(password.size(), static_cast<size_t>(length));
    EXPECT_EQ(password.find_first_not_of(
                  "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#"
                  "$%^&*-_=+"),
              std::string::npos);
  }
}

TEST_F(HostTest, AReplyTooLargeForTheBrowserIsAnError) {
  const std::string longName(600, 'n');
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(v_.append("", Item{longName, "u", vault::SecretString("p"),
                                   "many.example"})
                    .ok());
  }
  ASSERT_FALSE(v_.Save());
  EXPECT_EQ(ask(R"({"type":"list","origin":"https://many.example"})"),
            R"({"ok":false,"error":"reply exceeds 1 MiB"})");
}

std::string frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string out(sizeof n, '\0');
  std::memcpy(out.data(), &n, sizeof n);
  return out + std::string(body);
}

// Runs Serve over input; the replies' bodies, and the log of replies and
// changes in the order they happened.
struct served {
  Error err;
  std::vector<std::string> replies;
};
served serve(Host& host, std::vector<std::string>& log,
             const std::string& input) {
  size_t pos = 0;
  const ReadFn read = [&](char* buf, size_t n) -> int64_t {
    const size_t k = std::min(n, input.size() - pos);
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return static_cast<int64_t>(k);
  };
  std::string out;
  const WriteFn write = [&](const char* buf, size_t n) {
    out.append(buf, n);
    if (out.size() >= 4) {
      uint32_t len = 0;
      std::memcpy(&len, out.data(), 4);
      if (out.size() == 4 + len) {
        log.push_back(out.substr(4));
        out.clear();
      }
    }
    return true;
  };
  served s;
  s.err = Serve(host, read, write);
  for (const std::string& line : log) {
    if (line != "changed") s.replies.push_back(line);
  }
  return s;
}

TEST_F(HostTest, ServesInOrderAndStopsOnlyWhereFramingIsLost) {
  const std::string save =
      R"({"type":"save","origin":"https://new.example","password":"p"})";
  served s = serve(host_, log_,
                   frame(R"({"type":"status"})") + frame("{not json") +
                       frame(R"({"type":"nope"})") + frame(save) +
                       frame(R"({"type":"status"})"));
  EXPECT_FALSE(s.err) << s.err.message();
  ASSERT_EQ(log_.size(), 6u);
  EXPECT_EQ(log_[0], R"({"ok":true,"locked":false,"version":"ks 1.2.3"})");
  EXPECT_TRUE(log_[1].starts_with(R"({"ok":false,"error":"malformed request)"))
      << log_[1];
  EXPECT_EQ(log_[2], R"({"ok":false,"error":"unknown request type \"nope\""})");
  EXPECT_TRUE(log_[3].starts_with(R"({"ok":true,"id":")")) << log_[3];
  EXPECT_EQ(log_[4], "changed");  // after the reply went out
  EXPECT_EQ(log_[5], log_[0]);

  log_.clear();
  std::string tooLarge(4, '\xff');
  s = serve(host_, log_, frame(R"({"type":"status"})") + tooLarge + "{}");
  EXPECT_TRUE(Is(s.err, kFrameTooLarge));
  EXPECT_EQ(s.replies,
            (std::vector<std::string>{
                R"({"ok":true,"locked":false,"version":"ks 1.2.3"})",
                R"({"ok":false,"error":"request of 4294967295 bytes: )"
                R"(request exceeds 1 MiB"})"}));

  log_.clear();
  s = serve(host_, log_, frame(R"({"type":"status"})").substr(0, 9));
  EXPECT_EQ(s.err.message(), "input ended after 5 of a frame's 17 bytes");
  EXPECT_TRUE(s.replies.empty());
}

}  // namespace
}  // namespace vault::browser
