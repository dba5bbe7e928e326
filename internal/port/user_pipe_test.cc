/*
 * Runs the serving and dialling ends of a pipe against the real system within one process, so the
 * user checks on both sides meet the same user. The tests follow the server's order of calls:
 * Listen makes the first instance, Wait starts its connect or resumes one under way, and Accept
 * takes the client and puts a fresh instance in its place. A timeout of zero polls without
 * blocking; the long ones only bound a hang.
 */
#include "internal/port/user_pipe.h"

#include <gtest/gtest.h>
#include <windows.h>
// Needs windows.h before them.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <thread>

namespace vault {
namespace {

using std::chrono::milliseconds;

// The process id keeps test runs at the same time apart and the suffix keeps the tests apart,
// since Listen refuses a name already served: process 4321 with "talk" gets a name ending in
// 4321-talk.
std::string testPipe(const char* what) {
  return "\\\\.\\pipe\\kestrava-test-" +
         std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// Another user cannot be simulated here, so what keeps them out is read
// back from the pipe itself: its DACL allows this user and no one else,
// and nothing is inherited into it.
TEST(UserPipe, OnlyThisUserMayOpenIt) {
  Result<std::unique_ptr<UserPipeServer>> server =
      UserPipeServer::Listen(testPipe("dacl"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The DACL returned points into sd, as does the entry read from it, so sd is freed only after
  // the last look at either.
  ASSERT_EQ(::GetSecurityInfo(reinterpret_cast<HANDLE>((*server)->handle()),
                              SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL would let everyone in, unlike an empty one, which admits nobody.
  ASSERT_NE(dacl, nullptr);
  ACL_SIZE_INFORMATION size{};
  ASSERT_TRUE(
      ::GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation));
  ASSERT_EQ(size.AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  wchar_t* sidText = nullptr;
  // The SID lies inside the entry itself, beginning at SidStart, so that field's address serves as
  // the SID pointer.
  ASSERT_TRUE(::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart),
                                       &sidText));
  const std::wstring wide(sidText);
  ::LocalFree(sidText);
  Result<std::string> mine = CurrentUserSid();
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(std::string(wide.begin(), wide.end()), *mine);
  EXPECT_TRUE(mine->starts_with("S-1-5-"));
  ::LocalFree(sd);
}

TEST(UserPipe, CarriesBytesBothWaysBetweenThisUsersProcesses) {
  const std::string path = testPipe("talk");
  // With nothing serving yet, the dial succeeds with an empty optional; an error would mean
  // something else went wrong.
  Result<std::optional<PipeConnection>> none = DialUserPipe(path);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(*none);

  Result<std::unique_ptr<UserPipeServer>> server = UserPipeServer::Listen(path);
  ASSERT_TRUE(server.ok()) << server.error().message();
  UserPipeServer& s = **server;
  // This wait times out but leaves its connect pending, and the longer Wait below picks up that
  // same connect.
  EXPECT_EQ(s.Wait(-1, milliseconds(0)), UserPipeServer::Woken::kTimeout);
  std::thread client([&path] {
    Result<std::optional<PipeConnection>> c = DialUserPipe(path);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(*c);
    ASSERT_FALSE((*c)->Write("ping", milliseconds(5000)));
    char buf[8];
    Result<size_t> got = (*c)->Read(buf, sizeof(buf), milliseconds(5000));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::string(buf, *got), "pong");
  });
  ASSERT_EQ(s.Wait(-1, milliseconds(20000)), UserPipeServer::Woken::kClient);
  Result<std::optional<PipeConnection>> conn = s.Accept();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(*conn);
  char buf[8];
  Result<size_t> got = (*conn)->Read(buf, sizeof(buf), milliseconds(5000));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "ping");
  ASSERT_FALSE((*conn)->Write("pong", milliseconds(5000)));
  // The client's connection closes as its lambda returns, so once joined, the next read meets a
  // broken pipe, which ReadPipe reports as a count of 0.
  client.join();
  // The client has gone: its end reads as closed.
  got = (*conn)->Read(buf, sizeof(buf), milliseconds(5000));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, 0u);
}

// A client that only looks whether anything serves, and is gone before
// the server waits, must not stop the pipe from serving the next one.
TEST(UserPipe, AClientThatCameAndWentLeavesItServing) {
  Result<std::unique_ptr<UserPipeServer>> server =
      UserPipeServer::Listen(testPipe("gone"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  UserPipeServer& s = **server;
  // The rounds meet different states. In round 0 the client leaves before any connect has started,
  // so startConnect has to free the instance; in round 1 it arrives on the connect left pending by
  // round 0. Wait may thus time out or report a client, and only kFailed is ruled out.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      Result<std::optional<PipeConnection>> looked = DialUserPipe(s.path());
      ASSERT_TRUE(looked.ok() && *looked);
    }
    EXPECT_NE(s.Wait(-1, milliseconds(0)), UserPipeServer::Woken::kFailed);
    Result<std::optional<PipeConnection>> taken = s.Accept();
    ASSERT_TRUE(taken.ok()) << taken.error().message();
  }
  Result<std::optional<PipeConnection>> c = DialUserPipe(s.path());
  ASSERT_TRUE(c.ok() && *c);
  ASSERT_FALSE((*c)->Write("hi", milliseconds(5000)));
  // The client is here before a connect has started on this instance, so startConnect gets
  // ERROR_PIPE_CONNECTED and sets the event itself.
  ASSERT_EQ(s.Wait(-1, milliseconds(20000)), UserPipeServer::Woken::kClient);
  Result<std::optional<PipeConnection>> conn = s.Accept();
  ASSERT_TRUE(conn.ok() && *conn);
  char buf[4];
  Result<size_t> got = (*conn)->Read(buf, sizeof(buf), milliseconds(5000));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(buf, *got), "hi");
}

TEST(UserPipe, WaitsEndOnTheStopEventAndTheTimeLimit) {
  Result<std::unique_ptr<UserPipeServer>> server =
      UserPipeServer::Listen(testPipe("stop"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  // Manual reset and set from the start: an event that reset itself would be used up by the first
  // wait, and the read without a limit below would hang.
  HANDLE stop = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ((*server)->Wait(reinterpret_cast<intptr_t>(stop), milliseconds(0)),
            UserPipeServer::Woken::kStop);

  Result<std::optional<PipeConnection>> c = DialUserPipe((*server)->path());
  ASSERT_TRUE(c.ok() && *c);
  char buf[4];
  Result<size_t> read = (*c)->Read(buf, sizeof(buf), kNoTimeout,
                                   reinterpret_cast<intptr_t>(stop));
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), kPipeStopped));
  // The stopped read was cancelled and over before Read returned, so buf and the connection can be
  // used again. Without a stop event, only the 10 ms limit ends this one.
  read = (*c)->Read(buf, sizeof(buf), milliseconds(10));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "pipe: read: timed out");
  ::CloseHandle(stop);
}

}  // namespace
}  // namespace vault
