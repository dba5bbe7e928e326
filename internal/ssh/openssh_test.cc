// The agent against Debian's OpenSSH programs: ssh-add lists and is
// refused, ssh-keygen signs through it and verifies, and ssh logs in to an
// sshd of the test's own on 127.0.0.1. The keys are made by ssh-keygen for
// each run, protected with a passphrase, read in, and then deleted, so
// nothing but the agent can sign with them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ssh/agent_server.h"
#include "internal/ssh/key_file.h"
#include "internal/ssh/test_support.h"
#include "internal/vault/testutil.h"

namespace vault::ssh {
namespace {

using testing::RunResult;
using testing::RunTool;
using vault::testing::ReadFile;
using vault::testing::TempDir;
using vault::testing::WriteFile;

constexpr std::string_view kPassphrase = "open sesame";

struct testKey {
  const char* type;
  const char* bits;
};
constexpr testKey kKeys[] = {
    {"ed25519", "256"}, {"ecdsa", "256"}, {"rsa", "2048"}};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Made once for the suite: a directory, a home for the tools, and the
// keys, whose public halves are in pub/<type>.pub.
struct suiteKeys {
  TempDir dir;
  std::vector<AgentIdentity> identities;
  std::string pub(const char* type) const {
    return dir.file("pub/") + type + ".pub";
  }
};
suiteKeys* keys = nullptr;

class OpenSshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys = new suiteKeys;
    ASSERT_TRUE(vault::testing::MakeDir(keys->dir.file("home")));
    ASSERT_TRUE(vault::testing::MakeDir(keys->dir.file("pub")));
    for (const testKey& k : kKeys) {
      const std::string file = keys->dir.file(std::string("id_") + k.type);
      const RunResult made =
          RunTool({"ssh-keygen", "-q", "-t", k.type, "-b", k.bits, "-N",
                   std::string(kPassphrase), "-C",
                   std::string(k.type) + " test key", "-f", file},
                  env());
      ASSERT_EQ(made.status, 0) << made.out;
      Result<KeyPair> pair = ReadPrivateKeyFile(
          ReadFile(file),
          []() -> Result<SecretBytes> { return SecretBytes(kPassphrase); });
      ASSERT_TRUE(pair.ok()) << k.type << ": " << pair.error().message();
      Result<AgentIdentity> id = AgentIdentityOf(*pair, Confirmation::kNone);
      ASSERT_TRUE(id.ok()) << id.error().message();
      keys->identities.push_back(std::move(*id));
      ASSERT_EQ(::rename((file + ".pub").c_str(), keys->pub(k.type).c_str()),
                0);
      ASSERT_EQ(::unlink(file.c_str()), 0);
    }
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(keys->identities.size(), std::size(kKeys));
    Result<AgentSocket> s = AgentSocket::Listen(dir_.file("agent.sock"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    socket_.emplace(std::move(*s));
    ASSERT_EQ(::pipe(stop_), 0);
    server_ = std::thread([this] {
      result_ =
          ServeSshAgent(socket_->fd(), keys->identities, nullptr, stop_[0]);
    });
  }
  void TearDown() override {
    if (!server_.joinable()) return;
    ::close(stop_[1]);
    server_.join();
    ::close(stop_[0]);
    EXPECT_FALSE(result_) << result_.message();
  }

  static std::vector<std::string> env(std::vector<std::string> extra = {}) {
    return testing::ToolEnv(keys->dir.file("home"), std::move(extra));
  }
  std::vector<std::string> agentEnv(std::vector<std::string> extra = {}) {
    extra.push_back("SSH_AUTH_SOCK=" + socket_->path());
    return env(std::move(extra));
  }

  TempDir dir_;
  std::optional<AgentSocket> socket_;
  int stop_[2] = {-1, -1};
  std::thread server_;
  Error result_;
};

TEST_F(OpenSshTest, SshAddListsEachKeyAsSshKeygenPrintsIt) {
  std::string fingerprints, lines;
  for (const testKey& k : kKeys) {
    const RunResult fp =
        RunTool({"ssh-keygen", "-lf", keys->pub(k.type)}, env());
    ASSERT_EQ(fp.status, 0) << fp.out;
    fingerprints += fp.out;
    lines += ReadFile(keys->pub(k.type));
  }
  const RunResult listed = RunTool({"ssh-add", "-l"}, agentEnv());
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out, fingerprints);
  const RunResult publics = RunTool({"ssh-add", "-L"}, agentEnv());
  EXPECT_EQ(publics.status, 0) << publics.out;
  EXPECT_EQ(publics.out, lines);
}

TEST_F(OpenSshTest, SshKeygenSignsThroughTheAgentAndVerifies) {
  const std::string data = dir_.file("data");
  WriteFile(data, "a file worth signing\n");
  for (const testKey& k : kKeys) {
    SCOPED_TRACE(k.type);
    ::unlink((data + ".sig").c_str());
    const RunResult signed_ = RunTool({"ssh-keygen", "-Y", "sign", "-n", "file",
                                       "-f", keys->pub(k.type), data},
                                      agentEnv());
    ASSERT_EQ(signed_.status, 0) << signed_.out;
    const std::string allowed = dir_.file("allowed_signers");
    WriteFile(allowed, "signer@example.com " + ReadFile(keys->pub(k.type)));
    const RunResult verified =
        RunTool({"ssh-keygen", "-Y", "verify", "-f", allowed, "-I",
                 "signer@example.com", "-n", "file", "-s", data + ".sig"},
                env(), ReadFile(data));
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("Good \"file\" signature"), std::string::npos)
        << verified.out;
  }
}

TEST_F(OpenSshTest, ClientsCannotAddRemoveOrLockKeys) {
  const RunResult before = RunTool({"ssh-add", "-l"}, agentEnv());
  ASSERT_EQ(before.status, 0) << before.out;
  const std::string extra = dir_.file("extra");
  ASSERT_EQ(
      RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", extra},
              env())
          .status,
      0);
  // ssh-add -x asks for the lock's password through an askpass program.
  const std::string askpass = dir_.file("askpass");
  WriteFile(askpass, "#!/bin/sh\necho lock-password\n");
  ASSERT_EQ(::chmod(askpass.c_str(), 0700), 0);
  const std::vector<std::vector<std::string>> refused = {
      {"ssh-add", extra},
      {"ssh-add", "-d", keys->pub("ed25519")},
      {"ssh-add", "-D"},
      {"ssh-add", "-x"},
  };
  for (const std::vector<std::string>& argv : refused) {
    SCOPED_TRACE(argv[1]);
    const RunResult r = RunTool(argv, agentEnv({"SSH_ASKPASS=" + askpass,
                                                "SSH_ASKPASS_REQUIRE=force"}));
    EXPECT_NE(r.status, 0) << r.out;
  }
  EXPECT_EQ(RunTool({"ssh-add", "-l"}, agentEnv()).out, before.out);
}

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = -1;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) ==
          0 &&
      ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// sshd -D -e with a configuration of the test's own. Run by root, sshd
// insists on its privilege separation directory, /run/sshd, which only
// the service's start makes; where it is missing, sshd gets a /run of its
// own in a mount namespace of its own rather than the test making one in
// the system's.
std::vector<std::string> sshdCommand(const TempDir& dir,
                                     const std::string& config) {
  std::vector<std::string> sshd = {"/usr/sbin/sshd", "-D", "-e", "-f", config};
  struct stat st;
  if (::geteuid() != 0 || ::stat("/run/sshd", &st) == 0) return sshd;
  const std::string run = dir.file("run");
  EXPECT_TRUE(vault::testing::MakeDir(run));
  EXPECT_EQ(::mkdir((run + "/sshd").c_str(), 0755), 0);
  std::vector<std::string> wrapped = {"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "sh",
                                      "-c",
                                      "mount --bind \"$0\" /run && exec \"$@\"",
                                      run};
  wrapped.insert(wrapped.end(), sshd.begin(), sshd.end());
  return wrapped;
}

TEST_F(OpenSshTest, SshLogsInToSshdWithEachKeyFromTheAgent) {
  const std::string host = dir_.file("host_key");
  ASSERT_EQ(RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host},
                    env())
                .status,
            0);
  std::string authorized;
  for (const testKey& k : kKeys) authorized += ReadFile(keys->pub(k.type));
  WriteFile(dir_.file("authorized_keys"), authorized);
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string config = dir_.file("sshd_config");
  WriteFile(config,
            "ListenAddress 127.0.0.1\n"
            "Port " +
                std::to_string(port) +
                "\n"
                "HostKey " +
                host +
                "\n"
                "AuthorizedKeysFile " +
                dir_.file("authorized_keys") +
                "\n"
                "AuthenticationMethods publickey\n"
                "PubkeyAcceptedAlgorithms +ssh-rsa\n"
                "StrictModes no\n"
                "UsePAM no\n"
                "PidFile none\n"
                "PrintMotd no\n"
                "PrintLastLog no\n"
                "LogLevel VERBOSE\n");
  const std::string knownHosts = dir_.file("known_hosts");
  const std::string hostPub = ReadFile(host + ".pub");
  WriteFile(knownHosts, "[127.0.0.1]:" + std::to_string(port) + " " +
                            hostPub.substr(0, hostPub.rfind(' ')) + "\n");
  testing::Background sshd(sshdCommand(dir_, config), env());
  ASSERT_NE(sshd.WaitForLine("Server listening on 127.0.0.1 port",
                             std::chrono::seconds(60)),
            "")
      << sshd.output();
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);

  struct Case {
    const char* type;
    const char* algorithm;  // the signature algorithm ssh is to use
  };
  for (const Case& c :
       {Case{"ed25519", "ssh-ed25519"}, Case{"ecdsa", "ecdsa-sha2-nistp256"},
        Case{"rsa", "rsa-sha2-512"}, Case{"rsa", "rsa-sha2-256"},
        Case{"rsa", "ssh-rsa"}}) {
    SCOPED_TRACE(c.algorithm);
    const RunResult login =
        RunTool({"ssh",
                 "-F",
                 "/dev/null",
                 "-T",
                 "-p",
                 std::to_string(port),
                 "-o",
                 "BatchMode=yes",
                 "-o",
                 "StrictHostKeyChecking=yes",
                 "-o",
                 "UserKnownHostsFile=" + knownHosts,
                 "-o",
                 "GlobalKnownHostsFile=/dev/null",
                 "-o",
                 "IdentitiesOnly=yes",
                 "-o",
                 "IdentityFile=" + keys->pub(c.type),
                 "-o",
                 "PreferredAuthentications=publickey",
                 "-o",
                 std::string("PubkeyAcceptedAlgorithms=") + c.algorithm,
                 "-o",
                 "ConnectTimeout=60",
                 std::string(me->pw_name) + "@127.0.0.1",
                 "echo logged-in"},
                agentEnv());
    EXPECT_EQ(login.status, 0) << login.out << sshd.output();
    EXPECT_EQ(trimmed(login.out), "logged-in");
    // sshd names the key it took, of which the agent holds the only copy.
    const std::string fp =
        RunTool({"ssh-keygen", "-lf", keys->pub(c.type)}, env()).out;
    const std::string sha = fp.substr(fp.find("SHA256:"), 50);
    const std::string accepted =
        sshd.WaitForLine("Accepted publickey for " + std::string(me->pw_name),
                         std::chrono::seconds(30));
    EXPECT_NE(accepted.find(sha), std::string::npos) << sshd.output();
  }
}

}  // namespace
}  // namespace vault::ssh
