#include "internal/agent/agent.h"

#include <algorithm>
#include <utility>

#include "internal/agent/agent_internal.h"
#include "internal/crypto/crypto.h"
#include "internal/base/encoding.h"
#include "internal/vault/records.h"
#include "internal/vault/name_cache.h"
#include "internal/vault/vault_access_internal.h"
#include "internal/vault/vault_internal.h"

namespace vault {
namespace {

constexpr std::string_view kStateMagic = "ks-agent-state-1";
// An agent looks at the clock at least this often, so that after the
// machine sleeps past its time it ends soon after waking. Requests that
// arrive late are refused whatever the wait.
constexpr std::chrono::milliseconds kLongestWait{60000};

void appendField(std::string& out, std::string_view field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(field);
}

// Reads length-prefixed fields from the front of a body.
class fieldReader {
 public:
  explicit fieldReader(std::string_view body) : rest_(body) {}
  Result<std::string_view> next() {
    if (rest_.size() < 4) return Errorf("agent: truncated message");
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    const uint32_t n = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                       uint32_t{p[2]} << 8 | uint32_t{p[3]};
    rest_.remove_prefix(4);
    if (n > rest_.size()) return Errorf("agent: truncated message");
    const std::string_view field = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return field;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The agent socket and canonical path for the vault at path; nullopt when
// no agent can hold it (no agent directory yet, or no file at path).
struct agentAddress {
  std::string socketPath;
  std::string canonical;
};
Result<std::optional<agentAddress>> locate(const GetEnv& env,
                                           const std::string& path) {
  Result<std::string> dir = agentDir(env, DirUse::kExisting);
  if (!dir.ok()) return dir.error();
  if (dir->empty()) return std::optional<agentAddress>();
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return std::optional<agentAddress>();
  return std::optional<agentAddress>(
      agentAddress{agentSocketPath(*dir, *canonical), *canonical});
}

// One request and its reply.
Result<std::string> exchange(agentConn& conn, const agentRequest& request) {
  Error err = conn.send(encodeRequest(request));
  if (err) return err;
  Result<std::string> reply = conn.receive();
  if (!reply.ok()) return reply.error();
  if (reply->empty()) return Errorf("agent: empty reply");
  return reply;
}

std::string reply(char status, std::string_view rest = {}) {
  std::string out(1, status);
  out.append(rest);
  return out;
}

// Answers one connection; false when the agent is to end.
bool answer(agentConn& conn, AgentListener& listener, const AgentState& s) {
  Result<std::string> body = conn.receive();
  if (!body.ok()) return true;
  Result<agentRequest> r = decodeRequest(*body);
  if (!r.ok() || r->path != s.vaultPath) {
    IgnoreError(conn.send(reply(kReplyNo)));
    return true;
  }
  if (r->op == kOpStop) {
    // Gone before the client hears so, so it may bind a successor at once.
    listener.Close();
    IgnoreError(conn.send(reply(kReplyYes)));
    return false;
  }
  if (r->header != s.header || !Time::Now().Before(s.until)) {
    // The file holds another header now: a changed master password or a
    // replaced vault. These keys must serve nothing more.
    listener.Close();
    IgnoreError(conn.send(reply(kReplyNo)));
    return false;
  }
  std::string keys = reply(kReplyYes, s.keys.Reveal());
  // A client that went away is its own loss; the agent goes on.
  IgnoreError(conn.send(keys));
  WipeString(keys);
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

std::string agentSocketPath(const std::string& dir,
                            std::string_view canonical) {
  return dir + "/agent-" + HexEncode(Sha256(canonical).substr(0, 8)) + ".sock";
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
  if (r.op != kOpKeys && r.op != kOpStop) {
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
                                           const std::string& path) {
  Result<std::optional<agentAddress>> where = locate(env, path);
  if (!where.ok()) return where.error();
  if (!*where) return std::optional<Vault>();
  // Connecting first: without an agent the file is not read twice.
  Result<std::optional<agentConn>> conn = dialAgent((*where)->socketPath);
  if (!conn.ok()) return conn.error();
  if (!*conn) return std::optional<Vault>();
  // The agent is asked about the header the file gives while its versions
  // are indexed, and with its keys the name cache is read and opened
  // meanwhile too.
  std::optional<Result<std::string>> asked;
  std::optional<OpenedNameCache> names;
  auto ask = [&](const Header& header) {
    asked = exchange(
        **conn, agentRequest{kOpKeys, (*where)->canonical, ToJson(header)});
    if (!asked->ok() || (**asked)[0] != kReplyYes ||
        (*asked)->size() != 1 + 2 * kKeySize) {
      return;
    }
    names = OpenNameCacheAt(path, std::string_view(**asked).substr(1, kKeySize));
  };
  Result<Vault> v = ReadWhile(path, {}, HeaderFrom::kWholeFile,
                              [&](const Header* header) { ask(*header); });
  if (!v.ok()) return std::optional<Vault>();
  Result<std::string>& got = *asked;
  if (!got.ok()) return got.error();
  std::string& keys = *got;
  if (keys[0] == kReplyNo) return std::optional<Vault>();
  if (keys[0] != kReplyYes || keys.size() != 1 + 2 * kKeySize) {
    WipeString(keys);
    return Errorf("agent: unexpected reply");
  }
  SecretBytes vk(std::string_view(keys).substr(1, kKeySize));
  SecretBytes auth(std::string_view(keys).substr(1 + kKeySize, kKeySize));
  WipeString(keys);
  Error err = v->UnlockWith(std::move(vk), std::move(auth));
  if (err) return err;
  if (names) VaultInternal::offerNames(*v, std::move(*names));
  return std::optional<Vault>(std::move(*v));
}

Result<bool> StopAgent(const GetEnv& env, const std::string& path) {
  Result<std::optional<agentAddress>> where = locate(env, path);
  if (!where.ok()) return where.error();
  if (!*where) return false;
  Result<std::optional<agentConn>> conn = dialAgent((*where)->socketPath);
  if (!conn.ok()) return conn.error();
  if (!*conn) return false;
  Result<std::string> got =
      exchange(**conn, agentRequest{kOpStop, (*where)->canonical, ""});
  if (!got.ok()) return got.error();
  return (*got)[0] == kReplyYes;
}

std::string EncodeAgentState(const AgentState& s, std::string_view socketPath) {
  std::string out;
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
                intptr_t stopHandle) {
  while (Time::Now().Before(state.until)) {
    const agentEvent ev =
        waitForEvent(listener, stopHandle, untilThen(state.until));
    if (ev == agentEvent::kStop) break;
    if (ev == agentEvent::kTimeout) continue;
    Result<intptr_t> peer = listener.acceptPeer();
    // A listener that fails would fail again at once: nothing to serve.
    if (!peer.ok()) break;
    if (*peer < 0) continue;
    agentConn conn(*peer);
    if (!answer(conn, listener, state)) break;
  }
  listener.Close();
}

}  // namespace vault
