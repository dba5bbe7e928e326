#include "internal/agent/agent.h"

#include <algorithm>
#include <utility>

#include "internal/agent/agent_internal.h"
#include "internal/agent/agent_ssh.h"
#include "internal/agent/sync_messages.h"
#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/records.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_internal.h"

namespace vault {
namespace {

constexpr std::string_view kStateMagic = "ks-agent-state-1";
// An agent looks at the clock at least this often, so that after the
// machine sleeps past its time it ends soon after waking. Requests that
// arrive late are refused whatever the wait.
constexpr std::chrono::milliseconds kLongestWait{60000};

// The agent sockets for the vault at path, one in each usable directory
// clients look in, and its canonical path; none when no agent can hold it
// (no agent directory yet, or no file at path). A directory that is not
// safely this user's own is skipped, and its error returned only when no
// other directory is there to look in.
struct agentAddress {
  std::vector<std::string> socketPaths;
  std::string canonical;
};
Result<std::optional<agentAddress>> locate(const GetEnv& env,
                                           const AgentRoots& roots,
                                           const std::string& path) {
  agentAddress where;
  Error unsafe;
  std::vector<std::string> dirs;
  for (const std::string& dir : agentDirCandidates(env, roots)) {
    Result<bool> usable = usableAgentDir(dir);
    if (!usable.ok()) {
      if (!unsafe) unsafe = usable.error();
      continue;
    }
    if (*usable) dirs.push_back(dir);
  }
  if (dirs.empty() && unsafe) return unsafe;
  if (dirs.empty()) return std::optional<agentAddress>();
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return std::optional<agentAddress>();
  for (const std::string& dir : dirs) {
    where.socketPaths.push_back(agentSocketPath(dir, *canonical));
  }
  where.canonical = *canonical;
  return std::optional<agentAddress>(std::move(where));
}

// A connection to the first of the sockets that an agent answers on.
Result<std::optional<agentConn>> dialAny(const agentAddress& where) {
  for (const std::string& socketPath : where.socketPaths) {
    Result<std::optional<agentConn>> conn = dialAgent(socketPath);
    if (!conn.ok() || *conn) return conn;
  }
  return std::optional<agentConn>();
}

// One request and its reply, which may hold the keys.
Result<SecretString> exchange(agentConn& conn, const agentRequest& request) {
  Error err = conn.send(encodeRequest(request));
  if (err) return err;
  Result<SecretString> reply = conn.receive();
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Errorf("agent: empty reply");
  return reply;
}

// The agent's answer to a request for keys: no, or the vault key and then
// the auth key.
Result<std::optional<LockedBytes>> askKeys(agentConn& conn,
                                           const agentRequest& request) {
  Result<SecretString> got = exchange(conn, request);
  if (!got.ok()) return got.error();
  const std::string_view reply = got->Reveal();
  if (reply[0] == kReplyNo) return std::optional<LockedBytes>();
  if (reply[0] != kReplyYes || reply.size() != 1 + 2 * kKeySize) {
    return Errorf("agent: unexpected reply");
  }
  // Into locked pages at once, and the reply wiped: the vault's scan goes
  // on meanwhile, long enough on a big vault for an unlocked heap page to
  // be swapped out.
  Result<LockedBytes> keys =
      LockedBytes::Copy(reply.substr(1), LockedBytes::Locking::kWherePossible);
  if (!keys.ok()) return keys.error();
  return std::optional<LockedBytes>(std::move(*keys));
}

// A reply of its status alone; the keys follow it straight from where the
// agent holds them.
std::string reply(char status) { return std::string(1, status); }

// How often an agent serving SSH keys looks whether the vault file changed,
// so that a key added or removed reaches ssh within about this long.
constexpr std::chrono::milliseconds kSshKeyCheck{1000};

// Clients that connected while the agent was ending hear no, rather than
// finding their connection reset, and open the vault the ordinary way.
void refusePending(AgentListener& listener) {
  while (waitForEvent(listener, -1, std::chrono::milliseconds(0)) ==
         agentEvent::kConnection) {
    Result<intptr_t> peer = listener.acceptPeer();
    if (!peer.ok()) return;
    if (*peer < 0) continue;
    agentConn conn(*peer);
    // Read first: a request left unread would reset the connection. One
    // that went away meanwhile is its own loss.
    if (conn.receive().ok()) IgnoreError(conn.send(std::string(1, kReplyNo)));
  }
}

// Stops listening: the SSH keys first, so that whoever binds the agent's
// socket next never finds this agent's ssh-agent socket in its place.
void closeListening(AgentListener& listener, AgentSshKeys* ssh) {
  if (ssh != nullptr) ssh->Stop();
  refusePending(listener);
  listener.Close();
}

// Answers one connection; false when the agent is to end.
bool answer(agentConn& conn, AgentListener& listener, const AgentState& s,
            AgentSshKeys* ssh, BackgroundSync* sync) {
  Result<SecretString> body = conn.receive();
  if (!body.ok()) return true;
  Result<agentRequest> r = decodeRequest(body->Reveal());
  if (!r.ok() || r->path != s.vaultPath) {
    IgnoreError(conn.send(reply(kReplyNo)));
    return true;
  }
  if (r->op == kOpStop) {
    // Gone before the client hears so, so it may bind a successor at once.
    closeListening(listener, ssh);
    IgnoreError(conn.send(reply(kReplyYes)));
    return false;
  }
  if (r->header != s.header || !Time::Now().Before(s.until)) {
    // The file holds another header now: a changed master password or a
    // replaced vault. These keys must serve nothing more.
    closeListening(listener, ssh);
    IgnoreError(conn.send(reply(kReplyNo)));
    return false;
  }
  if (isSyncOp(r->op)) {
    answerSyncRequest(std::move(conn), *r, sync);
    return true;
  }
  // Straight from the locked pages. A client that went away is its own
  // loss; the agent goes on.
  IgnoreError(conn.send(reply(kReplyYes), s.keys.Reveal()));
  return true;
}

std::chrono::milliseconds untilThen(const Time& until) {
  const Time now = Time::Now();
  const int64_t ms = (until.UnixSeconds() - now.UnixSeconds()) * 1000 +
                     (until.Nanos() - now.Nanos()) / 1000000;
  return std::chrono::milliseconds(
      std::clamp<int64_t>(ms, 0, kLongestWait.count()));
}

}  // namespace

std::string agentNameHash(std::string_view canonical) {
  return HexEncode(Sha256(canonical).substr(0, 8));
}

std::string encodeRequest(const agentRequest& r) {
  std::string out(1, r.op);
  appendField(out, r.path);
  appendField(out, r.header);
  return out;
}

Result<agentRequest> decodeRequest(std::string_view body) {
  if (body.empty()) return Errorf("agent: empty request");
  agentRequest r;
  r.op = body[0];
  if (r.op != kOpKeys && r.op != kOpStop && !isSyncOp(r.op)) {
    return Errorf("agent: unknown request");
  }
  fieldReader in(body.substr(1));
  Result<std::string_view> path = in.next();
  if (!path.ok()) return path.error();
  Result<std::string_view> header = in.next();
  if (!header.ok()) return header.error();
  if (!in.done()) return Errorf("agent: trailing bytes in request");
  r.path = std::string(*path);
  r.header = std::string(*header);
  return r;
}

Result<std::optional<Vault>> OpenWithAgent(const GetEnv& env,
                                           const std::string& path,
                                           const VaultOptions& options,
                                           const AgentRoots& roots) {
  Result<std::optional<agentAddress>> where = locate(env, roots, path);
  if (!where.ok()) return where.error();
  if (!*where) return std::optional<Vault>();
  // Connecting first: without an agent the file is not read twice.
  Result<std::optional<agentConn>> conn = dialAny(**where);
  if (!conn.ok()) return conn.error();
  if (!*conn) return std::optional<Vault>();
  // The agent is asked about the header at the file's start while its
  // versions are read and indexed, and with its keys the name cache is
  // read and opened meanwhile too.
  std::optional<Result<std::optional<LockedBytes>>> asked;
  std::string askedAbout;
  std::optional<OpenedNameCache> names;
  auto ask = [&](agentConn& to, const Header& header) {
    askedAbout = ToJson(header);
    names.reset();
    asked =
        askKeys(to, agentRequest{kOpKeys, (*where)->canonical, askedAbout});
    if (asked->ok() && **asked) {
      names = OpenNameCacheAt(path, (**asked)->Reveal().substr(0, kKeySize));
    }
  };
  Result<Vault> v = ReadWhile(path, options, HeaderFrom::kFileStart,
                              [&](const Header* header) {
                                if (header != nullptr) ask(**conn, *header);
                              });
  if (!v.ok()) return std::optional<Vault>();
  // The header that counts is the one the whole reading gave: a file not
  // in the writer's layout, or one replaced while it was read, is asked
  // about (again, on a connection of its own) with that one.
  if (!asked || askedAbout != ToJson(v->header())) {
    if (asked) {
      conn = dialAny(**where);
      if (!conn.ok()) return conn.error();
      if (!*conn) return std::optional<Vault>();
    }
    ask(**conn, v->header());
  }
  Result<std::optional<LockedBytes>>& got = *asked;
  if (!got.ok()) return got.error();
  if (!*got) return std::optional<Vault>();
  const std::string_view keys = (*got)->Reveal();
  Error err = v->UnlockWith(keys.substr(0, kKeySize), keys.substr(kKeySize));
  if (err) return err;
  if (names) VaultInternal::offerNames(*v, std::move(*names));
  return std::optional<Vault>(std::move(*v));
}

Result<std::optional<agentLink>> dialVaultAgent(const GetEnv& env,
                                                const AgentRoots& roots,
                                                const std::string& path) {
  Result<std::optional<agentAddress>> where = locate(env, roots, path);
  if (!where.ok()) return where.error();
  if (!*where) return std::optional<agentLink>();
  Result<std::optional<agentConn>> conn = dialAny(**where);
  if (!conn.ok()) return conn.error();
  if (!*conn) return std::optional<agentLink>();
  return std::optional<agentLink>(
      agentLink{std::move(**conn), std::move((*where)->canonical)});
}

Result<bool> StopAgent(const GetEnv& env, const std::string& path,
                       const AgentRoots& roots) {
  Result<std::optional<agentAddress>> where = locate(env, roots, path);
  if (!where.ok()) return where.error();
  if (!*where) return false;
  Result<std::optional<agentConn>> conn = dialAny(**where);
  if (!conn.ok()) return conn.error();
  if (!*conn) return false;
  Result<SecretString> got =
      exchange(**conn, agentRequest{kOpStop, (*where)->canonical, ""});
  if (!got.ok()) return got.error();
  return got->Reveal()[0] == kReplyYes;
}

Result<bool> AgentStillHolds(const GetEnv& env, const Vault& v,
                             const AgentRoots& roots) {
  Result<std::optional<agentAddress>> where = locate(env, roots, v.path());
  if (!where.ok()) return where.error();
  if (!*where) return false;
  Result<std::optional<agentConn>> conn = dialAny(**where);
  if (!conn.ok()) return conn.error();
  if (!*conn) return false;
  Result<std::optional<LockedBytes>> keys = askKeys(
      **conn, agentRequest{kOpKeys, (*where)->canonical, ToJson(v.header())});
  if (!keys.ok()) return keys.error();
  if (!*keys) return false;
  return ConstantTimeEqual((*keys)->Reveal().substr(0, kKeySize),
                           v.VaultKey().Reveal());
}

SecretString EncodeAgentState(const AgentState& s,
                              std::string_view socketPath) {
  SecretString out;
  out.reserve(kStateMagic.size() + s.vaultPath.size() + s.header.size() +
              socketPath.size() + s.keys.size() + 64);
  appendField(out, kStateMagic);
  appendField(out, s.vaultPath);
  appendField(out, s.header);
  appendField(out, s.keys.Reveal());
  appendField(out, s.until.Format());
  appendField(out, socketPath);
  return out;
}

Result<AgentHandover> DecodeAgentState(std::string_view bytes) {
  fieldReader in(bytes);
  std::string_view f[6];
  for (std::string_view& field : f) {
    Result<std::string_view> next = in.next();
    if (!next.ok()) return next.error();
    field = *next;
  }
  if (f[0] != kStateMagic || !in.done()) {
    return Errorf("agent: not an agent state");
  }
  if (f[3].size() != 2 * kKeySize) return Errorf("agent: keys of wrong size");
  Result<Time> until = Time::Parse(f[4]);
  if (!until.ok()) return Errorf("agent: bad end time");
  Result<LockedBytes> keys = LockedBytes::Make(2 * kKeySize);
  if (!keys.ok()) return keys.error();
  std::copy(f[3].begin(), f[3].end(), keys->data());
  AgentHandover h;
  h.state.vaultPath = std::string(f[1]);
  h.state.header = std::string(f[2]);
  h.state.keys = std::move(*keys);
  h.state.until = *until;
  h.socketPath = std::string(f[5]);
  return h;
}

Result<AgentState> AgentStateOf(const Vault& v, const std::string& canonical,
                                Time until) {
  if (v.VaultKey().size() != kKeySize || v.Auth().size() != kKeySize) {
    return Errorf("the vault is not unlocked");
  }
  Result<LockedBytes> keys = LockedBytes::Make(2 * kKeySize);
  if (!keys.ok()) return keys.error();
  std::copy_n(v.VaultKey().data(), kKeySize, keys->data());
  std::copy_n(v.Auth().data(), kKeySize, keys->data() + kKeySize);
  AgentState s;
  s.vaultPath = canonical;
  s.header = ToJson(v.header());
  s.keys = std::move(*keys);
  s.until = until;
  return s;
}

void ServeAgent(AgentListener& listener, const AgentState& state,
                intptr_t stopHandle, AgentSshKeys* ssh, BackgroundSync* sync) {
  while (Time::Now().Before(state.until)) {
    std::chrono::milliseconds wait = untilThen(state.until);
    if (ssh != nullptr) wait = std::min(wait, kSshKeyCheck);
    const agentEvent ev = waitForEvent(listener, stopHandle, wait);
    if (ev == agentEvent::kStop) break;
    // A client that woke the agent is answered first, so that one holding
    // the file's new header hears no rather than a closed connection.
    if (ev == agentEvent::kConnection) {
      Result<intptr_t> peer = listener.acceptPeer();
      // A listener that fails would fail again at once: nothing to serve.
      if (!peer.ok()) break;
      if (*peer >= 0) {
        agentConn conn(*peer);
        if (!answer(conn, listener, state, ssh, sync)) break;
      }
    }
    // The file holds another header: as for a client that shows one.
    if (ssh != nullptr && !ssh->Refresh()) break;
  }
  closeListening(listener, ssh);
}

AgentListener::AgentListener(AgentListener&& o) noexcept
    : handle_(o.handle_),
      socketPath_(std::move(o.socketPath_)),
      vaultPath_(std::move(o.vaultPath_)),
      device_(o.device_),
      inode_(o.inode_),
      pipe_(std::move(o.pipe_)) {
  o.handle_ = -1;
}

}  // namespace vault
