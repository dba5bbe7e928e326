// One client's conversation with the tool server: the protocol revision it
// settled on, the method table, and the tool calls, which run one at a
// time on a worker thread so that requests are still read and answered
// while a call waits on the sync server or on the user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/ks-mcp/catalogue.h"
#include "cmd/ks-mcp/revision.h"
#include "cmd/ks-mcp/rpc.h"
#include "cmd/ks-mcp/tools.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/json/json.h"
#include "internal/vault/vault.h"

namespace ksmcp {

// Where messages to the client go: one call per message, without its line
// feed. Called from the reading thread and the worker alike, so it must
// be safe to call from both.
class Outbox {
 public:
  virtual ~Outbox() = default;
  virtual void send(std::string_view message) = 0;
};

// The open vault, or the error every tool call reports while there is
// none (no master password yet). Called on the worker thread only.
using VaultFn = std::function<vault::Result<vault::Vault*>()>;

struct SessionOptions {
  Access access = Access::kReadWrite;
  AutoSync sync;
  Reveal reveal = Reveal::kAsk;
  ConfirmWrites confirmWrites = ConfirmWrites::kAsk;
  World world = World::kLocal;
  // The time of one-time codes (CallOptions::otpNow).
  std::function<int64_t()> otpNow = [] {
    return vault::Time::Now().UnixSeconds();
  };
};

// kWorker runs tool calls on a thread of the session's own; kInline runs
// them on the caller's, before onLine returns, when no answer to a question
// can arrive meanwhile (questions are then answered no).
enum class Threading { kInline, kWorker };

class Session {
 public:
  Session(VaultFn vault, SessionOptions opts, Outbox& out, Threading threading);
  ~Session();  // finish()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one line from the client. A blank line is ignored; anything
  // else gets what JSON-RPC asks for: -32700 for a line that is not one
  // JSON value, -32600 for an invalid request, one reply per request, none
  // for notifications and responses. Clients of the first revisions (and
  // batches) are served in order, each reply before the next line is
  // taken; from 2025-03-26 on a tool call runs while later requests are
  // answered, and notifications/cancelled ends it without a reply.
  void onLine(std::string_view line);

  // The input has ended: every call read so far is carried out, questions
  // still open count as answered no, and the worker is gone on return.
  void finish();

 private:
  struct Job;
  struct Dialect;
  class LegacyAsker;
  class StatelessAsker;
  struct Pending {
    bool answered = false;
    Answer answer = Answer::kNo;
  };

  void handle(const Message& m, Outbox& sink, bool inBatch);
  void handleBatch(const vault::json::Value& root, std::string_view line);
  vault::SecretString answerRequest(const Message& m, const Dialect& d);
  vault::SecretString initialize(const Message& m);
  void startCall(const Message& m, const Dialect& d, Outbox& sink,
                 bool sequential);
  void runJob(Job& j);
  ToolResult runOnVault(Job& j);
  vault::SecretString toolReply(const Job& j, const ToolResult& r);
  void progress(const Job& j, std::string_view step, int64_t n);
  Answer askUser(Job& j, const Question& q);
  void cancel(const vault::json::Value* params, std::string_view line);
  void deliver(const Message& m);
  void workerLoop();
  void waitIdle();

  VaultFn vault_;
  const SessionOptions opts_;
  Outbox& out_;
  const Threading threading_;
  const std::string macKey_;

  // What initialize settled; read and written on the reading thread only.
  Revision negotiated_ = Revision::kUnset;
  bool elicits_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> running_;
  std::map<std::string, std::shared_ptr<Job>> calls_;  // by id, not done
  std::map<std::string, Pending*> asks_;               // by our request id
  int64_t nextAsk_ = 1;
  bool ended_ = false;
  std::thread worker_;
};

}  // namespace ksmcp
