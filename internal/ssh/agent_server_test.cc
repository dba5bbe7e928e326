/*
 * Runs ServeSshAgent over real Unix sockets, with the loop on its own thread and the test acting
 * as its clients. A fixture test calls Start before it opens a conn, because connecting needs the
 * socket to be listening already. The conns are locals of the test body, so they close before the
 * fixture's destructor stops the loop and checks that it ended without an error. The last two
 * tests need no thread: they check the socket file's life and a listener that fails.
 */
#include "internal/ssh/agent_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ssh/test_support.h"
#include "internal/ssh/wire_internal.h"
#include "internal/vault/testutil.h"

namespace vault::ssh {
namespace {

// Five bytes with the frame: the length 0, 0, 0, 1 and the type. Tests send it whole, byte by byte
// or cut short.
const std::string kList =
    FrameMessage(std::string(1, kAgentcRequestIdentities));

// One client's end of a connection.
class conn {
 public:
  // path must be shorter than sun_path, so that the zeroed rest ends it. The kernel completes a
  // connect while the connection still waits in the listener's queue, so a conn that exists has
  // not necessarily been accepted.
  explicit conn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(
        ::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)),
        0);
    // A test that goes wrong fails on this rather than hanging.
    struct timeval tv = {30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~conn() { ::close(fd_); }

  // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation instead of a
  // SIGPIPE that ends the test program.
  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One reply's body, or nullopt when the agent closed the connection.
  std::optional<std::string> receive() {
    std::string head = readN(4);
    if (head.size() < 4) return std::nullopt;
    wireReader r(head);
    return readN(*r.u32());
  }

 private:
  // A stream may deliver fewer bytes than asked for, hence the loop. On a close or an error the
  // result is cut to what came, and its size tells the caller.
  std::string readN(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  int fd_ = -1;
};

// An agent serving the fixture Ed25519 key on a thread, stopped through a
// pipe at the end of each test.
class ServeTest : public ::testing::Test {
 protected:
  void Start(ServeLimits limits = {}) {
    Result<AgentSocket> s = AgentSocket::Listen(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // AgentSocket can be moved but not assigned, so the optional is filled in place.
    socket_.emplace(std::move(*s));
    Result<AgentIdentity> id = AgentIdentityOf(
        testing::FixtureKey("ed25519.key"), Confirmation::kNone);
    ASSERT_TRUE(id.ok());
    keys_.push_back(std::move(*id));
    ASSERT_EQ(::pipe(stop_), 0);
    // The socket already listens and keys_ is complete by now; the loop reads both from the other
    // thread, so neither may change until it is joined. limits is copied because the parameter
    // ends with Start.
    server_ = std::thread([this, limits] {
      result_ = ServeSshAgent(socket_->fd(), keys_, nullptr, stop_[0], limits);
    });
  }
  ~ServeTest() override {
    if (server_.joinable()) {
      ::close(stop_[1]);  // its other end closing stops the loop as well
      // The thread writes result_ and polls stop_[0], so the one is read and the other closed only
      // after the join.
      server_.join();
      EXPECT_FALSE(result_) << result_.message();
      ::close(stop_[0]);
    }
  }

  // Declared first and so destroyed last: path_ is made from it, and socket_ removes its file
  // while the directory is still there.
  vault::testing::TempDir dir_;
  const std::string path_ = dir_.file("agent.sock");
  std::optional<AgentSocket> socket_;
  std::vector<AgentIdentity> keys_;
  int stop_[2] = {-1, -1};
  std::thread server_;
  Error result_;
};

TEST_F(ServeTest, AnswersMessagesSplitOrSentTogether) {
  Start();
  conn c(path_);
  // Each byte may reach the loop in a read of its own, so the partial message has to be kept
  // between reads.
  for (char b : kList) c.send(std::string_view(&b, 1));
  std::optional<std::string> one = c.receive();
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0], static_cast<char>(kAgentIdentitiesAnswer));
  // Three messages in one write, answered in order. The middle one, type 0x16 = 22 (lock), is
  // refused, yet the connection stays open for the third.
  c.send(kList + FrameMessage("\x16") + kList);
  EXPECT_EQ(c.receive(), one);
  EXPECT_EQ(c.receive(), std::string(1, kAgentFailure));
  EXPECT_EQ(c.receive(), one);
}

TEST_F(ServeTest, DropsAClientWithAnOversizedMessage) {
  Start();
  conn bad(path_);
  conn good(path_);
  // Only the length is sent: the drop must not wait for a body.
  bad.send(writeWire([](wireWriter& w) { w.u32(kMaxAgentMessage + 1); }));
  EXPECT_EQ(bad.receive(), std::nullopt);
  good.send(kList);
  EXPECT_NE(good.receive(), std::nullopt);
}

TEST_F(ServeTest, DropsAClientThatStopsMidMessage) {
  Start({.messageTime = std::chrono::milliseconds(50)});
  conn slow(path_);
  // Three of the four length bytes: the clock runs from the first byte, before the message's size
  // is known.
  slow.send(kList.substr(0, 3));
  EXPECT_EQ(slow.receive(), std::nullopt);
  conn idle(path_);  // a client with nothing under way is kept
  conn next(path_);
  next.send(kList);
  EXPECT_NE(next.receive(), std::nullopt);
  idle.send(kList);
  EXPECT_NE(idle.receive(), std::nullopt);
}

TEST_F(ServeTest, TurnsAwayClientsBeyondTheLimit) {
  Start({.maxClients = 1});
  conn first(path_);
  first.send(kList);
  // Only a reply shows that the loop has accepted this client and counts it.
  ASSERT_NE(first.receive(), std::nullopt);  // now it is held
  conn second(path_);  // closed unread, so it sends nothing
  EXPECT_EQ(second.receive(), std::nullopt);
  first.send(kList);
  EXPECT_NE(first.receive(), std::nullopt);
}

TEST(AgentSocket, IsTheUsersAndGoesAwayWithTheObject) {
  const vault::testing::TempDir dir;
  const std::string path = dir.file("s");
  {
    Result<AgentSocket> s = AgentSocket::Listen(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second bind fails before an AgentSocket exists, so no destructor runs that would remove
    // the first one's file.
    EXPECT_FALSE(AgentSocket::Listen(path).ok());  // taken
  }
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  // The name alone, at 120 characters, is over the 108 bytes Linux has for a socket path.
  EXPECT_FALSE(AgentSocket::Listen(dir.file(std::string(120, 'x'))).ok());
}

TEST(ServeSshAgent, ReportsAListenerThatFails) {
  const vault::testing::TempDir dir;
  // With no clients and stopFd -1, which poll ignores, the listener is all that can wake the loop.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Never listened on: poll reports it hung up at once.
  const Error err = ServeSshAgent(fd, {}, nullptr, -1);
  EXPECT_TRUE(err);
  ::close(fd);
}

}  // namespace
}  // namespace vault::ssh
