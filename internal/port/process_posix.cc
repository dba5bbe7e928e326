#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/base/secret.h"
#include "internal/port/memory.h"
#include "internal/port/process.h"

extern char** environ;

namespace vault {
namespace {

// Variables a helper must not inherit: a password in the environment of a
// long-lived process can be read from /proc by the same user.
bool isSecretVariable(const char* entry) {
  for (const char* name : {"KS_MASTER=", "KS_NEW_MASTER="}) {
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  }
  return false;
}

// Closes both ends on destruction.
struct pipePair {
  int fd[2] = {-1, -1};
  ~pipePair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Writes all of data to fd, ignoring a reader that went away.
void writeAll(int fd, std::string_view data) {
  using handler = void (*)(int);
  const handler old = ::signal(SIGPIPE, SIG_IGN);
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    data.remove_prefix(static_cast<size_t>(w));
  }
  ::signal(SIGPIPE, old);
}

std::string selfPath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Descriptor 0, 1 and 2 of a child: in, out and /dev/null for the error
// stream; extra (if not -1) as 3; nothing else open.
void arrangeChild(int in, int out, int extra) {
  const int null = ::open("/dev/null", O_RDWR);
  ::dup2(in >= 0 ? in : null, 0);
  ::dup2(out >= 0 ? out : null, 1);
  ::dup2(null, 2);
  if (extra >= 0) {
    if (extra == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(extra, 3);
    }
  }
  ::close_range(extra >= 0 ? 4 : 3, ~0U, 0);
}

// Reads fd until its end or the deadline, straight into the secret.
SecretString readUntil(int fd, std::chrono::steady_clock::time_point deadline) {
  constexpr size_t kChunk = 4096;
  SecretString out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const size_t had = out.size();
    out.resize(had + kChunk);
    const ssize_t n = ::read(fd, out.data() + had, kChunk);
    const int err = errno;
    out.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && err == EINTR) continue;
    if (n <= 0) break;
  }
  return out;
}

// The exit status of pid, killing it once the deadline has passed.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program file for name: name itself when it holds a slash, else the
// first executable of that name in the directories of path.
std::optional<std::string> findProgram(const std::string& name,
                                       std::string_view path) {
  if (name.find('/') != std::string::npos) return name;
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// The PATH entry of an environment, or the system's default like execvp's.
std::string_view pathOf(std::span<const SecretBytes> environment) {
  for (const SecretBytes& e : environment) {
    if (e.Reveal().starts_with("PATH=")) return e.Reveal().substr(5);
  }
  return "/usr/local/bin:/usr/bin:/bin";
}

// The entries laid out as execve wants them, in one buffer that is wiped
// when the block dies.
struct environmentBlock {
  SecretBytes bytes;
  std::vector<char*> pointers;
  explicit environmentBlock(std::span<const SecretBytes> entries) {
    size_t total = 0;
    for (const SecretBytes& e : entries) total += e.size() + 1;
    bytes = SecretBytes(total);
    size_t at = 0;
    for (const SecretBytes& e : entries) {
      char* start = reinterpret_cast<char*>(bytes.data()) + at;
      std::copy_n(e.data(), e.size(), bytes.data() + at);
      at += e.size();
      bytes.data()[at++] = 0;
      pointers.push_back(start);
    }
    pointers.push_back(nullptr);
  }
};

// The child the signals a foreground run passes on go to; 0 for none.
std::atomic<pid_t> gForeground{0};

void passOn(int sig) {
  const pid_t child = gForeground.load();
  if (child > 0) ::kill(child, sig);
}

// This process's signal dispositions while a child runs in the foreground,
// put back when the object dies.
class foregroundSignals {
 public:
  foregroundSignals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward = {};
    forward.sa_handler = passOn;
    for (size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], i < 2 ? &ignore : &forward, &saved_[i]);
    }
  }
  ~foregroundSignals() {
    gForeground.store(0);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &saved_[i], nullptr);
    }
  }
  foregroundSignals(const foregroundSignals&) = delete;
  foregroundSignals& operator=(const foregroundSignals&) = delete;

  // What the child must start with: every one of them at its default.
  static void resetInChild() {
    for (int sig : kSignals) ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }

 private:
  // The first two are ignored, the others passed on.
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGQUIT, SIGTERM,
                                                  SIGHUP};
  std::array<struct sigaction, 4> saved_{};
};

// Hands what the pipes bring to sink until both end. The bytes may hold
// secrets until the sink has filtered them, so the buffer is wiped.
void pumpOutput(int out, int err, const OutputSink& sink) {
  SecretBytes buf(64 * 1024);
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      sink(i + 1, buf.Reveal().substr(0, static_cast<size_t>(n)));
    }
  }
  for (const struct pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// The status as a shell shows it.
int shellStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

std::string ProgramPath() { return selfPath(); }

std::vector<SecretBytes> EnvironmentEntries() {
  std::vector<SecretBytes> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    entries.emplace_back(std::string_view(*e));
  }
  return entries;
}

Result<int> RunChild(const ChildStart& start, const OutputSink& sink) {
  if (start.argv.empty()) return Errorf("no program to run");
  const std::optional<std::string> program =
      findProgram(start.argv[0], pathOf(start.environment));
  if (!program) return Errorf("%s: command not found", start.argv[0]);
  std::vector<char*> args;
  for (const std::string& a : start.argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  environmentBlock env(start.environment);
  const bool piped = start.output == ChildOutput::kPiped;
  // The child writes its errno here when it cannot run the program; the
  // pipe closes unwritten when it can.
  pipePair out, err, failed;
  if (!failed.open() || (piped && (!out.open() || !err.open()))) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  foregroundSignals signals;
  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: %s", ErrnoText(errno));
  if (pid == 0) {
    foregroundSignals::resetInChild();
    if (piped) {
      ::dup2(out.fd[1], 1);
      ::dup2(err.fd[1], 2);
    }
    // Whatever this process had open stays out of the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program->c_str(), args.data(), env.pointers.data());
    const int e = errno;
    if (::write(failed.fd[1], &e, sizeof(e)) < 0) ::_exit(127);
    ::_exit(127);
  }
  gForeground.store(pid);
  failed.closeEnd(1);
  out.closeEnd(1);
  err.closeEnd(1);
  int execErrno = 0;
  ssize_t got;
  while ((got = ::read(failed.fd[0], &execErrno, sizeof(execErrno))) < 0 &&
         errno == EINTR) {
  }
  if (piped && got <= 0) {
    pumpOutput(out.fd[0], err.fd[0], sink);
    out.fd[0] = err.fd[0] = -1;  // closed by pumpOutput
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Errorf("wait: %s", ErrnoText(errno));
  }
  if (got > 0) return Errorf("%s: %s", start.argv[0], ErrnoText(execErrno));
  return shellStatus(status);
}

bool OnPath(std::string_view name, std::string_view path) {
  while (!path.empty()) {
    const size_t colon = path.find(':');
    std::string candidate(path.substr(0, colon));
    path = colon == std::string_view::npos ? std::string_view()
                                           : path.substr(colon + 1);
    if (candidate.empty()) candidate.push_back('.');
    candidate.push_back('/');
    candidate.append(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

Result<ToolResult> RunTool(const std::vector<std::string>& argv,
                           std::string_view input, Capture capture,
                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pipePair in, out;
  if (!in.open() || (capture == Capture::kStdout && !out.open())) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: %s", ErrnoText(errno));
  if (pid == 0) {
    arrangeChild(in.fd[0], out.fd[1], -1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  in.closeEnd(0);
  out.closeEnd(1);
  writeAll(in.fd[1], input);
  in.closeEnd(1);
  ToolResult result;
  if (capture == Capture::kStdout) result.out = readUntil(out.fd[0], deadline);
  result.status = reap(pid, deadline);
  if (result.status == 127) {
    return Errorf("%s: cannot run it", argv[0]);
  }
  return result;
}

Error StartHelper(const HelperStart& start) {
  const std::string self = selfPath();
  if (self.empty()) return Errorf("cannot find the ks program to start");
  pipePair in, ready;
  if (!in.open() || (start.waitForReady && !ready.open())) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isSecretVariable(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Errorf("fork: %s", ErrnoText(errno));
  if (pid == 0) {
    ::setsid();
    arrangeChild(in.fd[0], ready.fd[1], static_cast<int>(start.passHandle));
    if (::chdir("/") != 0) ::_exit(126);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  in.closeEnd(0);
  ready.closeEnd(1);
  writeAll(in.fd[1], start.input);
  in.closeEnd(1);
  if (!start.waitForReady) return Error();
  // The helper answers within moments; the limit only guards against one
  // that hangs before it can say so.
  std::string answer(readUntil(ready.fd[0], std::chrono::steady_clock::now() +
                                                std::chrono::seconds(10))
                         .Reveal());
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  if (answer == "ok") return Error();
  ::kill(pid, SIGTERM);
  if (answer.empty()) return Errorf("the background process did not start");
  return Errorf("%s", answer);
}

void ReportReady(std::string_view errorText) {
  std::string line(errorText.empty() ? std::string_view("ok") : errorText);
  line.push_back('\n');
  writeAll(1, line);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
}

intptr_t HandedDownHandle() { return 3; }

namespace {

// Written to by the signal handler; the helper's wait wakes up on it.
int gStopWrite = -1;

void onStopSignal(int) {
  const char byte = 0;
  // Nothing to do if it fails: the pipe is full, so a wake-up is due.
  if (::write(gStopWrite, &byte, 1) < 0) return;
}

}  // namespace

Result<intptr_t> StopHandleOnSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  gStopWrite = fds[1];
  struct sigaction sa = {};
  sa.sa_handler = onStopSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  return intptr_t{fds[0]};
}

void HardenHelper() {
  // main made the process private already; a helper outlives the command,
  // so it says so again where it is read.
  KeepMemoryPrivate();
  ::signal(SIGHUP, SIG_IGN);
}

}  // namespace vault
