// Library-internal parts of the agent: the socket calls of the platform
// (agent_socket_posix.cc, and agent_socket_windows.cc with named pipes) and
// the message codec (agent.cc). The programs use agent.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/port/paths.h"

namespace vault {

// Messages are frames: a 4-byte big-endian length, then that many bytes.
// No message of the protocol comes near this size.
inline constexpr size_t kMaxAgentFrame = 1 << 20;

// Into a std::string for requests, a SecretString for what holds keys.
// One frame read with the platform's readAll(p, n), which fills p with n
// bytes or fails; the body may hold keys, so it is read into a secret.
template <typename ReadAll>
Result<SecretString> receiveFrame(ReadAll readAll) {
  unsigned char head[4];
  Error err = readAll(reinterpret_cast<char*>(head), sizeof(head));
  if (err) return err;
  const uint32_t n = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                     uint32_t{head[2]} << 8 | uint32_t{head[3]};
  if (n > kMaxAgentFrame) return Errorf("agent: message too long");
  SecretString body;
  body.resize(n);
  err = readAll(body.data(), n);
  if (err) return err;
  return body;
}

// Fields within a message: a 4-byte big-endian length, then the bytes.
template <typename Out>
void appendField(Out& out, std::string_view field) {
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

// The directories clients look for agents in, in this order and without
// repeats: $XDG_RUNTIME_DIR/kestrava (when it is an absolute path),
// <runUser>/<uid>/kestrava and <tmp>/kestrava-<uid>.
std::vector<std::string> agentDirCandidates(const GetEnv& env,
                                            const AgentRoots& roots);

// The one a new agent binds in, made 0700 when missing: the first
// candidate when XDG_RUNTIME_DIR is set, else <runUser>/<uid>/kestrava when
// <runUser>/<uid> is safely this user's own, else <tmp>/kestrava-<uid>.
Result<std::string> agentBindDir(const GetEnv& env, const AgentRoots& roots);

// Whether dir exists: false when it does not, an error naming it when it
// is not a directory (a symbolic link included) owned by this user that no
// one else may enter: another user who could put a socket there could pose
// as the agent.
Result<bool> usableAgentDir(const std::string& dir);

// The absolute path of the file at path with every symbolic link resolved:
// the name under which an agent holds a vault. An error when nothing is
// there.
Result<std::string> canonicalPath(const std::string& path);

// One connection to or from an agent, closed when the object dies.
class agentConn {
 public:
  explicit agentConn(intptr_t handle) : handle_(handle) {}
  agentConn(agentConn&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  agentConn& operator=(agentConn&& o) noexcept;
  agentConn(const agentConn&) = delete;
  agentConn& operator=(const agentConn&) = delete;
  ~agentConn();

  // Writes one frame; reads one frame (at most kMaxAgentFrame bytes). Both
  // give up after a few seconds, so a stuck peer cannot hang the caller.
  Error send(std::string_view body);
  // Writes one frame of head and then secret, each from where it lies, so
  // that keys sent from locked memory are not copied into any other memory
  // of this process on the way.
  Error send(std::string_view head, std::string_view secret);
  Result<SecretString> receive();

 private:
  intptr_t handle_;
};

// Connects to the socket at path: nullopt when nothing listens there. An
// error when the listener runs as another user.
Result<std::optional<agentConn>> dialAgent(const std::string& socketPath);

// What an agent's wait ended with: a connection to accept, the stop handle
// becoming readable, or the time passing.
enum class agentEvent { kConnection, kStop, kTimeout };
agentEvent waitForEvent(const AgentListener& listener, intptr_t stopHandle,
                        std::chrono::milliseconds timeout);

// The socket file of the agent for the vault whose canonical path is
// given, inside dir: a name derived from a hash of the path, so one agent
// serves one vault and agents of several vaults share the directory. On
// Windows dir is the prefix of this user's pipes, and the names are pipes.
std::string agentSocketPath(const std::string& dir, std::string_view canonical);
// The ssh-agent socket beside it, named by the same hash.
std::string sshAgentSocketPath(const std::string& dir,
                               std::string_view canonical);
// That hash: 16 hexadecimal digits of the path's SHA-256.
std::string agentNameHash(std::string_view canonical);

// A connection to the agent that holds the vault at path, and the canonical
// path its requests name the vault by; nullopt when no agent answers for
// it, errors as for OpenWithAgent.
struct agentLink {
  agentConn conn;
  std::string canonical;
};
Result<std::optional<agentLink>> dialVaultAgent(const GetEnv& env,
                                                const AgentRoots& roots,
                                                const std::string& path);

// Requests and replies. A request names its operation, the canonical vault
// path and, for keys, the compact JSON of the header the client read.
inline constexpr char kOpKeys = 'K';
inline constexpr char kOpStop = 'S';
inline constexpr char kReplyYes = '+';
inline constexpr char kReplyNo = '-';
struct agentRequest {
  char op = 0;
  std::string path;
  std::string header;
};
std::string encodeRequest(const agentRequest& r);
// Refuses unknown operations, truncated fields and trailing bytes. The
// operations of the background sync (sync_messages.h) are known too.
Result<agentRequest> decodeRequest(std::string_view body);

class BackgroundSync;  // background_sync.h
// Answers one of the background sync's requests (sync_messages.h) on conn,
// which it takes over; sync is null for an agent that does not sync.
void answerSyncRequest(agentConn conn, const agentRequest& r,
                       BackgroundSync* sync);

}  // namespace vault
