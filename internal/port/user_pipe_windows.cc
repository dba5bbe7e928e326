#include "internal/port/user_pipe.h"

#include <windows.h>
// Needs windows.h before it.
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "internal/port/windows_internal.h"

namespace vault {
namespace {

using windows::Failure;
using windows::OwnedHandle;
using windows::Widen;

constexpr DWORD kBufferSize = 64 * 1024;
// Clients that come and go faster than the server waits for them are
// cleared away this many times in a row before the pipe counts as failed.
constexpr int kMaxComeAndGone = 1000;

// The user of a token, as a copy of its SID.
Result<std::vector<unsigned char>> tokenUser(HANDLE token) {
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  std::vector<unsigned char> buf(n);
  if (n == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), n, &n)) {
    return Failure("token user");
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  const DWORD size = ::GetLengthSid(sid);
  std::vector<unsigned char> out(size);
  if (!::CopySid(size, out.data(), sid)) return Failure("copy SID");
  return out;
}

// The SID this process runs as; looked up once.
Result<std::vector<unsigned char>> ownSid() {
  static const Result<std::vector<unsigned char>> sid =
      []() -> Result<std::vector<unsigned char>> {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return Failure("open process token");
    }
    OwnedHandle owned(token);
    return tokenUser(token);
  }();
  return sid;
}

// Whether the process pid runs as this user. No when it cannot be looked
// at, which a process of this user always can be.
bool runsAsThisUser(ULONG pid) {
  Result<std::vector<unsigned char>> mine = ownSid();
  if (!mine.ok()) return false;
  OwnedHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return false;
  OwnedHandle ownedToken(token);
  Result<std::vector<unsigned char>> theirs = tokenUser(token);
  return theirs.ok() && ::EqualSid(theirs->data(), mine->data());
}

// An overlapped operation's wait: done, timed out, stopped or failed (with
// the system's code).
struct waited {
  bool done = false;
  DWORD bytes = 0;
  DWORD code = 0;
  Error err;
};

waited finish(HANDLE h, OVERLAPPED& ov, BOOL started,
              std::chrono::milliseconds timeout, intptr_t stop,
              std::string_view what) {
  waited w;
  if (!started && (w.code = ::GetLastError()) != ERROR_IO_PENDING) {
    w.err = Failure(what, w.code);
    return w;
  }
  HANDLE events[2] = {ov.hEvent, reinterpret_cast<HANDLE>(stop)};
  const DWORD limit = timeout == kNoTimeout
                          ? INFINITE
                          : static_cast<DWORD>(std::clamp<int64_t>(
                                timeout.count(), 0, INFINITE - 1));
  const DWORD r =
      ::WaitForMultipleObjects(stop >= 0 ? 2 : 1, events, FALSE, limit);
  if (r != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    DWORD ignored = 0;
    // The cancelled operation must be over before ov goes.
    ::GetOverlappedResult(h, &ov, &ignored, TRUE);
    if (r == WAIT_OBJECT_0 + 1) {
      w.err = kPipeStopped;
    } else if (r == WAIT_TIMEOUT) {
      w.err = Errorf("%s: timed out", what);
    } else {
      w.err = Failure(what);
    }
    return w;
  }
  if (!::GetOverlappedResult(h, &ov, &w.bytes, FALSE)) {
    w.code = ::GetLastError();
    w.err = Failure(what, w.code);
    return w;
  }
  w.done = true;
  return w;
}

// An event of our own for one overlapped operation.
struct overlapped {
  OVERLAPPED ov{};
  OwnedHandle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  overlapped() { ov.hEvent = event.get(); }
};

// The security of every instance: this user alone, all access (which
// includes making further instances), inherited by nothing.
class userOnlyDescriptor {
 public:
  static Result<userOnlyDescriptor> Make() {
    Result<std::vector<unsigned char>> sid = ownSid();
    if (!sid.ok()) return sid.error();
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid->data(), &text)) {
      return Failure("SID text");
    }
    // A protected DACL with one entry: nothing inherited adds Everyone or
    // the administrators to it.
    const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(text) + L")";
    ::LocalFree(text);
    userOnlyDescriptor d;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &d.sd_, nullptr)) {
      return Failure("pipe security descriptor");
    }
    return d;
  }
  userOnlyDescriptor(userOnlyDescriptor&& o) noexcept : sd_(o.sd_) {
    o.sd_ = nullptr;
  }
  userOnlyDescriptor& operator=(userOnlyDescriptor&&) = delete;
  ~userOnlyDescriptor() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  userOnlyDescriptor() = default;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

}  // namespace

Result<std::string> CurrentUserSid() {
  Result<std::vector<unsigned char>> sid = ownSid();
  if (!sid.ok()) return sid.error();
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) {
    return Failure("SID text");
  }
  std::string out = windows::Narrow(text);
  ::LocalFree(text);
  return out;
}

PipeConnection& PipeConnection::operator=(PipeConnection&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

PipeConnection::~PipeConnection() {
  if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

intptr_t PipeConnection::Release() {
  const intptr_t h = handle_;
  handle_ = -1;
  return h;
}

Error PipeConnection::Write(std::string_view data,
                            std::chrono::milliseconds timeout, intptr_t stop) {
  return WritePipe(handle_, data, timeout, stop);
}

Result<size_t> PipeConnection::Read(char* buf, size_t n,
                                    std::chrono::milliseconds timeout,
                                    intptr_t stop) {
  return ReadPipe(handle_, buf, n, timeout, stop);
}

Error WritePipe(intptr_t handle, std::string_view data,
                std::chrono::milliseconds timeout, intptr_t stop) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  while (!data.empty()) {
    overlapped op;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    const BOOL started = ::WriteFile(h, data.data(), n, nullptr, &op.ov);
    waited w = finish(h, op.ov, started, timeout, stop, "pipe: write");
    if (!w.done) return w.err;
    if (w.bytes == 0) return Errorf("pipe: write: nothing written");
    data.remove_prefix(w.bytes);
  }
  return Error();
}

Result<size_t> ReadPipe(intptr_t handle, char* buf, size_t n,
                        std::chrono::milliseconds timeout, intptr_t stop) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  overlapped op;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1 << 20));
  const BOOL started = ::ReadFile(h, buf, want, nullptr, &op.ov);
  waited w = finish(h, op.ov, started, timeout, stop, "pipe: read");
  if (w.done) return size_t{w.bytes};
  // The other end closed: the end of what it sends.
  if (w.code == ERROR_BROKEN_PIPE) return size_t{0};
  return w.err;
}

Result<std::optional<PipeConnection>> DialUserPipe(const std::string& path) {
  const std::wstring wide = Widen(path);
  for (int tries = 0;; ++tries) {
    // Identification only: a server that is not ours after all learns who
    // called, but cannot act as the caller.
    HANDLE h = ::CreateFileW(
        wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      PipeConnection conn(reinterpret_cast<intptr_t>(h));
      ULONG pid = 0;
      if (!::GetNamedPipeServerProcessId(h, &pid) || !runsAsThisUser(pid)) {
        return Errorf("agent pipe %s is served by another user", path);
      }
      return std::optional<PipeConnection>(std::move(conn));
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::optional<PipeConnection>();
    // Every instance is taken for a moment: the server makes the next one
    // as soon as it has taken a client.
    if (code == ERROR_PIPE_BUSY && tries < 3) {
      ::WaitNamedPipeW(wide.c_str(), 2000);
      continue;
    }
    if (code == ERROR_ACCESS_DENIED) {
      return Errorf("agent pipe %s is served by another user", path);
    }
    return Failure("connect " + path, code);
  }
}

struct UserPipeServer::impl {
  std::string path;
  std::wstring wide;
  userOnlyDescriptor security;
  OwnedHandle waiting;  // the instance a client connects to next
  overlapped connect;
  bool listening = false;  // a connect is under way on waiting
  bool connected = false;  // a client is connected to waiting
  bool failed = false;

  impl(std::string p, userOnlyDescriptor sd)
      : path(std::move(p)), wide(Widen(path)), security(std::move(sd)) {}

  // A new instance for the next client; the connect starts at the next
  // wait.
  Error makeInstance(bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), security.get(), FALSE};
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                       (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE h = ::CreateNamedPipeW(wide.c_str(), open,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                      PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  PIPE_UNLIMITED_INSTANCES, kBufferSize,
                                  kBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = ::GetLastError();
      if (first && code == ERROR_ACCESS_DENIED) {
        return Errorf("pipe %s is served by another process", path);
      }
      return Failure("create pipe " + path, code);
    }
    waiting.reset(h);
    listening = connected = false;
    return Error();
  }

  Error startConnect() {
    for (int comeAndGone = 0;; ++comeAndGone) {
      ::ResetEvent(connect.ov.hEvent);
      listening = true;
      if (::ConnectNamedPipe(waiting.get(), &connect.ov)) {
        connected = true;
        break;
      }
      const DWORD code = ::GetLastError();
      // A client that came before the call is connected already.
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
        break;
      }
      if (code == ERROR_IO_PENDING) break;
      // One that came and went before the call (a client looking whether
      // anything serves, say) leaves the instance to be freed, after which
      // it waits again.
      if (code == ERROR_NO_DATA && comeAndGone < kMaxComeAndGone) {
        ::DisconnectNamedPipe(waiting.get());
        continue;
      }
      listening = false;
      return Failure("listen on pipe " + path, code);
    }
    if (connected) ::SetEvent(connect.ov.hEvent);
    return Error();
  }

  void stopConnect() {
    if (!listening || connected || !waiting.valid()) return;
    ::CancelIoEx(waiting.get(), &connect.ov);
    DWORD ignored = 0;
    // The cancelled connect must be over before connect goes.
    ::GetOverlappedResult(waiting.get(), &connect.ov, &ignored, TRUE);
    listening = false;
  }
};

UserPipeServer::UserPipeServer(std::unique_ptr<impl> impl)
    : impl_(std::move(impl)) {}

UserPipeServer::~UserPipeServer() { impl_->stopConnect(); }

Result<std::unique_ptr<UserPipeServer>> UserPipeServer::Listen(
    const std::string& path) {
  Result<userOnlyDescriptor> sd = userOnlyDescriptor::Make();
  if (!sd.ok()) return sd.error();
  auto state = std::make_unique<impl>(path, std::move(*sd));
  Error err = state->makeInstance(true);
  if (err) return err;
  return std::unique_ptr<UserPipeServer>(new UserPipeServer(std::move(state)));
}

UserPipeServer::Woken UserPipeServer::Wait(intptr_t stop,
                                           std::chrono::milliseconds timeout) {
  impl& s = *impl_;
  if (s.failed || !s.waiting.valid()) return Woken::kFailed;
  if (!s.listening && s.startConnect()) {
    s.failed = true;
    return Woken::kFailed;
  }
  HANDLE events[2] = {s.connect.ov.hEvent, reinterpret_cast<HANDLE>(stop)};
  const DWORD limit =
      static_cast<DWORD>(std::clamp<int64_t>(timeout.count(), 0, INFINITE - 1));
  const DWORD r =
      ::WaitForMultipleObjects(stop >= 0 ? 2 : 1, events, FALSE, limit);
  if (r == WAIT_OBJECT_0) return Woken::kClient;
  if (r == WAIT_OBJECT_0 + 1) return Woken::kStop;
  if (r == WAIT_TIMEOUT) return Woken::kTimeout;
  return Woken::kFailed;
}

Result<std::optional<PipeConnection>> UserPipeServer::Accept() {
  impl& s = *impl_;
  if (!s.listening) return std::optional<PipeConnection>();
  if (!s.connected) {
    DWORD ignored = 0;
    if (!::GetOverlappedResult(s.waiting.get(), &s.connect.ov, &ignored,
                               FALSE)) {
      const DWORD code = ::GetLastError();
      // Still waiting: nothing to take after all.
      if (code == ERROR_IO_INCOMPLETE) return std::optional<PipeConnection>();
      // The client went before it was taken: the instance waits again.
      if (code != ERROR_PIPE_CONNECTED) {
        ::DisconnectNamedPipe(s.waiting.get());
        s.listening = false;
        return std::optional<PipeConnection>();
      }
    }
  }
  OwnedHandle client(s.waiting.release());
  Error err = s.makeInstance(false);
  if (err) {
    s.failed = true;
    return err;
  }
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(client.get(), &pid) ||
      !runsAsThisUser(pid)) {
    ::DisconnectNamedPipe(client.get());
    return std::optional<PipeConnection>();
  }
  return std::optional<PipeConnection>(
      PipeConnection(reinterpret_cast<intptr_t>(client.release())));
}

const std::string& UserPipeServer::path() const { return impl_->path; }

intptr_t UserPipeServer::handle() const {
  return reinterpret_cast<intptr_t>(impl_->waiting.get());
}

}  // namespace vault
