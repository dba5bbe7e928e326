/*
 * Plays the client against a real Session: lines go in through onLine, and what comes back is read
 * from a Client that queues each message. The tests cover the handshake, batches, questions and
 * cancellation, stateless calls, and calls made before the vault can be opened. Most run with a
 * worker thread, so a test waits with next for a message and calls finish before claiming that
 * nothing more will come.
 */
#include "cmd/ks-mcp/session.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ks-mcp/test_support.h"
#include "internal/json/json.h"

namespace ksmcp {
namespace {

using testing::TempVault;
using vault::json::Value;

// What the session sends, as the client would read it: one message at a
// time, waiting for the next.
class Client : public Outbox {
 public:
  // Called from the test's own thread for plain requests and from the worker for tool calls, hence
  // the lock and the signal.
  void send(std::string_view message) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.emplace_back(message);
    cv_.notify_all();
  }
  // The next message sent; fails the test when none comes within a
  // minute, so that a fault cannot hang the suite.
  std::string next() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::minutes(1),
                      [this] { return !sent_.empty(); })) {
      ADD_FAILURE() << "nothing was sent";
      return "";
    }
    std::string m = sent_.front();
    sent_.pop_front();
    return m;
  }
  // Takes what has arrived without waiting. It proves that nothing more will come only after
  // finish, when the worker is gone.
  std::vector<std::string> rest() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out(sent_.begin(), sent_.end());
    sent_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> sent_;
};

// On bad JSON the test is marked failed and an empty Value returned, so the caller's lookups find
// nothing instead of reading a failed result.
Value parsed(std::string_view text) {
  vault::Result<Value> v = vault::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// Follows the keys down from v, and gives null as soon as one is missing or a value on the way is
// not an object. Of two equal keys the later counts, as in the session's own lookup. The result
// points into v, which must outlive it.
const Value* at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (std::string_view key : path) {
    const Value* next = nullptr;
    if (cur->kind() == Value::Kind::kObject) {
      for (const Value::Member& m : cur->members()) {
        if (m.first == key) next = &m.second;
      }
    }
    if (next == nullptr) return nullptr;
    cur = next;
  }
  return cur;
}

std::string textAt(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* found = at(v, path);
  return found != nullptr && found->kind() == Value::Kind::kString
             ? found->text()
             : "<none>";
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

std::string request(int id, std::string_view method, std::string_view params) {
  // The views may point at temporaries such as the to_string result, which live until this whole
  // expression has been evaluated. params is pasted in unquoted and must be JSON itself.
  return cat({R"({"jsonrpc":"2.0","id":)", std::to_string(id),
              R"(,"method":")", method, R"(","params":)", params, "}"});
}

// With elicits the capability is an empty object, which names no mode and so counts as able to
// show forms.
std::string initialize(std::string_view version, bool elicits) {
  return request(0, "initialize",
                 cat({R"({"protocolVersion":")", version, R"(","capabilities":)",
                      elicits ? R"({"elicitation":{}})" : "{}", "}"}));
}

// A session on a worker thread over a vault holding one entry, "bank" with the password "hunter2".
// The tests look for that text to tell whether a password was shown.
class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(Threading t = Threading::kWorker)
      : session_([this]() -> vault::Result<vault::Vault*> { return &tv_.v(); },
                 SessionOptions(), client_, t) {
    EXPECT_TRUE(
        tv_.v()
            .Put("", vault::Item{"bank", "me", vault::SecretString("hunter2")})
            .ok());
  }

  TempVault tv_;
  Client client_;
  // Declared last so that it is destroyed first: its destructor joins the worker while the vault
  // and the client still exist.
  Session session_;
};

TEST_F(SessionTest, InitializeSettlesOnARevisionWeSpeak) {
  struct Case {
    const char* params;
    const char* version;
    bool instructions;
    bool title;
  };
  const Case cases[] = {
      {"{}", "2024-11-05", false, false},
      {R"({"protocolVersion":7})", "2024-11-05", false, false},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", false, false},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", true, false},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", true, true},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", true, true},
      // The stateless revision has no handshake; nor does a date we do
      // not know settle on anything but our newest handshake.
      {R"({"protocolVersion":"2026-07-28"})", "2025-11-25", true, true},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25", true, true},
  };
  // One session takes every handshake in turn, which works because each initialize replaces what
  // the one before settled.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    session_.onLine(request(1, "initialize", c.params));
    const Value reply = parsed(client_.next());
    EXPECT_EQ(textAt(reply, {"result", "protocolVersion"}), c.version);
    EXPECT_EQ(at(reply, {"result", "instructions"}) != nullptr, c.instructions);
    EXPECT_EQ(at(reply, {"result", "serverInfo", "title"}) != nullptr, c.title);
  }
}

TEST_F(SessionTest, BatchesUntil2025_06_18) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])";
  struct Case {
    const char* version;
    const char* want;
  };
  const Case cases[] = {
      {"2025-03-26",
       R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
      {"2025-06-18",
       R"({"error":{"code":-32600,"message":"batches are not allowed from revision 2025-06-18 on"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    session_.onLine(initialize(c.version, false));
    // Takes the handshake's reply off the queue, so that the next message is the answer to the
    // batch.
    client_.next();
    session_.onLine(batch);
    // Compared as text, so this also fixes the order of the keys and that both replies share one
    // message.
    EXPECT_EQ(client_.next(), c.want);
  }
}

// Asked through elicitation/create, the user's answer decides; while the
// question waits, other requests are answered, and a cancelled call sends
// nothing and writes nothing.
TEST_F(SessionTest, ElicitationDecidesAndCancellationEndsTheCall) {
  session_.onLine(initialize("2025-11-25", true));
  client_.next();
  struct Case {
    const char* answer;
    bool shown;
  };
  // The password is shown for an accept with the boolean true and for nothing else: the string
  // "yes" does not count as consent.
  const Case cases[] = {
      {R"({"action":"accept","content":{"confirm":true}})", true},
      {R"({"action":"accept","content":{"confirm":false}})", false},
      {R"({"action":"decline"})", false},
      {R"({"action":"cancel"})", false},
      {R"({"action":"accept","content":{"confirm":"yes"}})", false},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    session_.onLine(
        request(++id, "tools/call",
                R"({"name":"get_entry","arguments":{"query":"bank"}})"));
    const Value ask = parsed(client_.next());
    ASSERT_EQ(textAt(ask, {"method"}), "elicitation/create");
    EXPECT_EQ(textAt(ask, {"params", "message"}),
              "Show the password of \"bank\" to the assistant?");
    EXPECT_EQ(textAt(ask, {"params", "mode"}), "form");
    // The worker is blocked on the question at this point, so getting the ping's reply next shows
    // that the reading thread is still free.
    session_.onLine(request(99, "ping", "{}"));
    EXPECT_EQ(client_.next(), R"({"id":99,"jsonrpc":"2.0","result":{}})");
    // textAt gives the id without its quotes, so they are put back; the session finds the open
    // question by the quoted text.
    session_.onLine(cat({R"({"jsonrpc":"2.0","id":")", textAt(ask, {"id"}),
                         R"(","result":)", c.answer, "}"}));
    const Value reply = parsed(client_.next());
    const std::string text = textAt(reply, {"result", "structuredContent", "entry", "password"});
    EXPECT_EQ(text == "hunter2", c.shown);
  }
  // A write that waits on the user, then is cancelled.
  session_.onLine(request(50, "tools/call",
                          R"({"name":"add_entry","arguments":{"name":"x","password":"p"}})"));
  // Waiting for the question makes sure the call is running and blocked before it is cancelled,
  // not merely queued.
  const Value ask = parsed(client_.next());
  EXPECT_EQ(textAt(ask, {"params", "message"}),
            "Save a new entry \"x\" to the vault?");
  session_.onLine(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":50}})");
  session_.onLine(request(51, "ping", "{}"));
  // Had the cancelled call been answered by now, its reply would have come ahead of this one.
  EXPECT_EQ(client_.next(), R"({"id":51,"jsonrpc":"2.0","result":{}})");
  // Joins the worker, so the check that nothing was sent cannot run too early.
  session_.finish();
  EXPECT_EQ(client_.rest(), std::vector<std::string>{});
  // The one version is from the entry the fixture put in; a write that went through would have
  // added to it.
  EXPECT_EQ(tv_.reopen().doc().Versions->size(), 1u);
}

// A stateless client carries its revision and capabilities in every
// request, and answers a question by calling again with the answer and the
// state it was given, which opens only that same call.
TEST_F(SessionTest, StatelessRequestsAndTheirQuestions) {
  // A bare member without braces, to be pasted into each request's params. No initialize is sent
  // in this test, so the dialect comes from here alone.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{"form":{}}}})";
  session_.onLine(request(1, "server/discover", cat({"{", meta, "}"})));
  Value reply = parsed(client_.next());
  EXPECT_EQ(textAt(reply, {"result", "resultType"}), "complete");
  EXPECT_EQ(textAt(reply, {"result", "cacheScope"}), "private");
  ASSERT_NE(at(reply, {"result", "supportedVersions"}), nullptr);
  EXPECT_EQ(at(reply, {"result", "supportedVersions"})->items()[0].text(),
            "2026-07-28");

  session_.onLine(request(
      2, "tools/list",
      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2027-01-01"}})"));
  // The refusal repeats the version asked for and lists the ones spoken, newest first, so the
  // client can choose another.
  EXPECT_EQ(
      client_.next(),
      R"({"error":{"code":-32022,"data":{"requested":"2027-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},"message":"unsupported protocol version"},"id":2,"jsonrpc":"2.0"})");

  session_.onLine(request(
      3, "tools/call",
      cat({R"({"name":"get_entry","arguments":{"query":"bank"},)", meta, "}"})));
  // This first call carries neither answer nor state, so the question comes back as its result.
  reply = parsed(client_.next());
  ASSERT_EQ(textAt(reply, {"result", "resultType"}), "input_required");
  EXPECT_EQ(textAt(reply, {"result", "inputRequests", "consent", "method"}),
            "elicitation/create");
  const std::string state = textAt(reply, {"result", "requestState"});
  ASSERT_NE(state, "<none>");
  struct Case {
    std::string args;
    std::string state;
    const char* answer;
    const char* want;  // resultType
    bool shown;
  };
  const char* yes = R"({"action":"accept","content":{"confirm":true}})";
  // The first two cases use the same state: it depends on the key and the call, and the session
  // records nothing when a question is answered.
  const Case cases[] = {
      {R"({"query":"bank"})", state, yes, "complete", true},
      {R"({"query":"bank"})", state, R"({"action":"decline"})", "complete",
       false},
      // The state of another call, or none, opens nothing: asked again.
      {R"({"query":"bank","history":true})", state, yes, "input_required",
       false},
      {R"({"query":"bank"})", "forged", yes, "input_required", false},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(cat({c.args, " ", c.answer}));
    session_.onLine(request(
        ++id, "tools/call",
        cat({R"({"name":"get_entry","arguments":)", c.args, ",", meta,
             R"(,"inputResponses":{"consent":)", c.answer,
             R"(},"requestState":")", c.state, "\"}"})));
    reply = parsed(client_.next());
    EXPECT_EQ(textAt(reply, {"result", "resultType"}), c.want);
    // The question must travel inside the result; a separate elicitation/create message would show
    // up here.
    EXPECT_EQ(client_.rest().size(), 0u);
    // An input_required result has no content, so null here is expected and means that nothing was
    // shown.
    const Value* content = at(reply, {"result", "content"});
    const bool shown =
        content != nullptr && !content->items().empty() &&
        textAt(content->items()[0], {"text"}).find("hunter2") !=
            std::string::npos;
    EXPECT_EQ(shown, c.shown);
  }
}

// Until there is a master password every call that needs the vault says
// how to give one; a new password needs none and is made all the same.
TEST(Session, MakesPasswordsBeforeTheVaultIsOpen) {
  // Declared before the session, which keeps a reference to it and must be destroyed first.
  Client client;
  Session session(
      []() -> vault::Result<vault::Vault*> {
        return vault::Errorf(
            "no master password: set KS_MASTER or run ks unlock");
      },
      SessionOptions(), client, Threading::kWorker);
  session.onLine(initialize("2025-06-18", false));
  client.next();
  session.onLine(
      request(1, "tools/call",
              R"({"name":"generate_password","arguments":{"length":30}})"));
  const Value made = parsed(client.next());
  // Made without the vault function succeeding: this tool is served before the vault is asked for.
  EXPECT_EQ(textAt(made, {"result", "structuredContent", "password"}).size(),
            30u);
  session.onLine(
      request(2, "tools/call", R"({"name":"list_entries","arguments":{}})"));
  const Value refused = parsed(client.next());
  // The vault's error arrives as a result marked isError, not as a JSON-RPC error.
  const Value* isError = at(refused, {"result", "isError"});
  ASSERT_NE(isError, nullptr);
  EXPECT_TRUE(isError->boolean());
  session.onLine(
      request(3, "tools/call",
              R"({"name":"generate_password","arguments":{"words":0}})"));
  // Bad arguments are reported as such even with no vault: 0 lies outside 1 to 64, so the reply is
  // the protocol error -32602 and not the missing master password.
  EXPECT_EQ(
      client.next(),
      R"({"error":{"code":-32602,"message":"argument \"words\" must be an integer from 1 to 64"},"id":3,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace ksmcp
