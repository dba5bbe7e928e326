#include "internal/agent/agent_sync.h"

#include <utility>

#include "internal/agent/agent_internal.h"
#include "internal/agent/sync_messages.h"
#include "internal/vault/records.h"

namespace vault {
namespace {

// One request about v's vault on a fresh connection to its agent, and the
// connection for what follows; nullopt without an agent.
struct asked {
  agentConn conn;
  std::string reply;
};
Result<std::optional<asked>> ask(const GetEnv& env, const AgentRoots& roots,
                                 const Vault& v, char op) {
  Result<std::optional<agentLink>> link = dialVaultAgent(env, roots, v.path());
  if (!link.ok()) return link.error();
  if (!*link) return std::optional<asked>();
  agentConn& conn = (*link)->conn;
  Error err = conn.send(
      encodeRequest({op, (*link)->canonical, ToJson(v.doc().Header)}));
  if (err) return err;
  // Replies to these requests hold no key: a status or a sync's outcome.
  Result<SecretString> reply = conn.receive();
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Errorf("agent: empty reply");
  return std::optional<asked>(
      asked{std::move(conn), std::string(reply->Reveal())});
}

// The status in a reply to kOpStatus or kOpNews; nullopt for the agent's no
// (it does not hold this vault for this header).
Result<std::optional<AgentSyncStatus>> statusOf(const std::string& reply) {
  if (reply[0] == kReplyNo && reply.size() == 1) {
    return std::optional<AgentSyncStatus>();
  }
  if (reply[0] != kReplyYes) return Errorf("agent: unexpected reply");
  Result<AgentSyncStatus> s = decodeStatus(std::string_view(reply).substr(1));
  if (!s.ok()) return s.error();
  return std::optional<AgentSyncStatus>(std::move(*s));
}

bool covers(const AgentSyncStatus& s, const Vault& v) {
  if (s.server.empty() || s.server != v.Server()) return false;
  const int64_t fresh =
      std::chrono::duration_cast<std::chrono::milliseconds>(kAgentFreshness)
          .count();
  return (s.lastPullAgeMs >= 0 && s.lastPullAgeMs < fresh) ||
         !s.lastError.empty();
}

}  // namespace

Result<std::optional<AgentSyncStatus>> AgentStatus(const GetEnv& env,
                                                   const Vault& v,
                                                   const AgentRoots& roots) {
  Result<std::optional<asked>> got = ask(env, roots, v, kOpStatus);
  if (!got.ok()) return got.error();
  if (!*got) return std::optional<AgentSyncStatus>();
  return statusOf((*got)->reply);
}

AgentSyncNews AgentNews(const GetEnv& env, const Vault& v,
                        const AgentRoots& roots) {
  AgentSyncNews news;
  Result<std::optional<asked>> got = ask(env, roots, v, kOpNews);
  if (!got.ok() || !*got) return news;
  Result<std::optional<AgentSyncStatus>> s = statusOf((*got)->reply);
  if (!s.ok() || !*s) return news;
  news.covered = covers(**s, v);
  news.conflicts = std::move((*s)->conflicts);
  if ((*s)->errorUntold) news.failure = std::move((*s)->lastError);
  return news;
}

bool TellAgentSaved(const GetEnv& env, const Vault& v,
                    const AgentRoots& roots) {
  Result<std::optional<asked>> got = ask(env, roots, v, kOpSaved);
  return got.ok() && *got && (*got)->reply == std::string(1, kReplyYes);
}

Result<std::optional<SyncCounts>> SyncThroughAgent(const GetEnv& env,
                                                   const Vault& v,
                                                   const AgentRoots& roots) {
  Result<std::optional<asked>> got = ask(env, roots, v, kOpSyncNow);
  if (!got.ok()) return got.error();
  if (!*got) return std::optional<SyncCounts>();
  std::string reply = std::move((*got)->reply);
  // Each wait is one frame, so the connection's own time limit applies to
  // the gaps between them, never to the whole sync.
  while (reply == std::string(1, kReplyWait)) {
    Result<SecretString> next = (*got)->conn.receive();
    if (!next.ok()) return next.error();
    reply = std::string(next->Reveal());
    if (reply.empty()) return Errorf("agent: empty reply");
  }
  if (reply == std::string(1, kReplyNo)) return std::optional<SyncCounts>();
  Result<SyncCounts> c = decodeOutcome(reply);
  if (!c.ok()) return c.error();
  return std::optional<SyncCounts>(std::move(*c));
}

}  // namespace vault
