// Named pipes that only this user's processes on this machine may open:
// what an agent listens on under Windows, where POSIX systems have Unix
// sockets in a directory only the user may enter. Windows only
// (user_pipe_windows.cc); each side checks that the other runs as this
// user, as the POSIX agent checks its peer's user id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

// This user's security identifier as text ("S-1-5-21-..."): part of the
// names of the user's pipes, so that no two users want the same name.
Result<std::string> CurrentUserSid();

// What a wait on a pipe ended with when its stop event was set first.
inline const Error kPipeStopped = Error::Sentinel("stopped");

// A wait without a limit.
inline constexpr std::chrono::milliseconds kNoTimeout =
    std::chrono::milliseconds::max();

// One end of a connected pipe, closed when the object dies. Its reads and
// writes give up after the time given, or when stop (an event handle, -1
// for none) is set, with kPipeStopped.
class PipeConnection {
 public:
  explicit PipeConnection(intptr_t handle) : handle_(handle) {}
  PipeConnection(PipeConnection&& o) noexcept : handle_(o.handle_) {
    o.handle_ = -1;
  }
  PipeConnection& operator=(PipeConnection&& o) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection();

  // Writes all of data; an error when the other end has gone, the time is
  // up or stop is set.
  Error Write(std::string_view data, std::chrono::milliseconds timeout,
              intptr_t stop = -1);
  // Reads what has come, at most n bytes: their count, 0 when the other end
  // has closed. An error when the time is up or stop is set first, or the
  // read fails.
  Result<size_t> Read(char* buf, size_t n, std::chrono::milliseconds timeout,
                      intptr_t stop = -1);

  // The handle, which the caller then owns.
  intptr_t Release();

 private:
  intptr_t handle_;
};

// Write and Read for a pipe handle that the caller keeps owning (opened
// for overlapped use, as every handle here is).
Error WritePipe(intptr_t handle, std::string_view data,
                std::chrono::milliseconds timeout, intptr_t stop = -1);
Result<size_t> ReadPipe(intptr_t handle, char* buf, size_t n,
                        std::chrono::milliseconds timeout, intptr_t stop = -1);

// Connects to the pipe at path (\\.\pipe\...): nullopt when there is none.
// An error when it is served by a process of another user, or one whose
// user cannot be told: such a server could pose as this user's own. The
// server may identify the client but not act as it.
Result<std::optional<PipeConnection>> DialUserPipe(const std::string& path);

// The serving end of a pipe at one path: one instance of the pipe always
// waits for the next client. Its instances admit this user's local
// processes alone: their security descriptor allows this user's SID and no
// one else, and remote clients are refused.
class UserPipeServer {
 public:
  // Makes the pipe's first instance. An error when it cannot be made, such
  // as when another process serves a pipe at path already (Windows refuses
  // the name; Wine does not, so callers that must not share a name dial
  // it first).
  static Result<std::unique_ptr<UserPipeServer>> Listen(
      const std::string& path);
  // Closes the waiting instance; the pipe goes when its last connection
  // has closed too.
  ~UserPipeServer();
  UserPipeServer(const UserPipeServer&) = delete;
  UserPipeServer& operator=(const UserPipeServer&) = delete;

  // What a wait ended with; kFailed when the pipe can serve no more.
  enum class Woken { kClient, kStop, kTimeout, kFailed };
  // Waits until a client has connected, stop (an event, -1 for none) is
  // set or the time has passed.
  Woken Wait(intptr_t stop, std::chrono::milliseconds timeout);
  // After kClient: the client's connection, with a fresh instance waiting
  // for the next one; nullopt when the client runs as another user or went
  // away first. An error when no fresh instance can be made.
  Result<std::optional<PipeConnection>> Accept();

  const std::string& path() const;
  // The waiting instance, for reading back its security descriptor.
  intptr_t handle() const;

  struct impl;

 private:
  explicit UserPipeServer(std::unique_ptr<impl> impl);
  std::unique_ptr<impl> impl_;
};

}  // namespace vault
