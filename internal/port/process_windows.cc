// Starting processes on Windows: CreateProcessW with a command line quoted
// for the C runtime, a UTF-16 environment block, and only the handles the
// child is meant to have.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/secret.h"
#include "internal/port/command_line.h"
#include "internal/port/process.h"
#include "internal/port/windows_internal.h"

namespace vault {
namespace {

using std::chrono::steady_clock;
using windows::Failure;
using windows::Narrow;
using windows::OwnedHandle;
using windows::Widen;

std::wstring selfPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(),
                                         static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool nameIs(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = entry[i];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    if (upper != name[i]) return false;
  }
  return true;
}

// Variables a helper must not inherit: a password in the environment of a
// long-lived process can be read by any process of the same user.
bool isSecretVariable(std::string_view entry) {
  return nameIs(entry, "KS_MASTER") || nameIs(entry, "KS_NEW_MASTER");
}

// A copy of h that a child may inherit; none for a handle that is not one.
OwnedHandle inheritable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return OwnedHandle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy,
                         0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return OwnedHandle();
  }
  return OwnedHandle(copy);
}

OwnedHandle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return OwnedHandle(::CreateFileW(L"NUL", access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr));
}

// An anonymous pipe whose child's end (reading or writing) is inheritable
// and whose own end is not.
struct childPipe {
  OwnedHandle mine;
  OwnedHandle childs;
};
enum class childEnd { kReads, kWrites };
Result<childPipe> makePipe(childEnd end) {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 64 * 1024)) {
    return Failure("pipe");
  }
  childPipe p;
  OwnedHandle r(read), w(write);
  p.mine = std::move(end == childEnd::kReads ? w : r);
  p.childs = inheritable(end == childEnd::kReads ? read : write);
  if (!p.childs.valid()) return Failure("pipe");
  return p;
}

// What a new process starts with: its standard handles, any further
// handles it inherits, and nothing else this process holds.
struct childHandles {
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  HANDLE extra = nullptr;
};

// A started process (its first thread's handle closed), or the system's
// code for why it could not start.
struct started {
  OwnedHandle process;
  DWORD failure = 0;
  bool ok() const { return process.valid(); }
};

started create(const std::wstring& program, std::wstring commandLine,
               const SecretBytes* environment, const wchar_t* dir, DWORD flags,
               const childHandles& h) {
  std::vector<HANDLE> list;
  for (HANDLE x : {h.in, h.out, h.err, h.extra}) {
    if (x != nullptr && x != INVALID_HANDLE_VALUE &&
        std::find(list.begin(), list.end(), x) == list.end()) {
      list.push_back(x);
    }
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attrs(size);
  auto* attrList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  started s;
  if (!::InitializeProcThreadAttributeList(attrList, 1, 0, &size)) {
    s.failure = ::GetLastError();
    return s;
  }
  struct freeList {
    LPPROC_THREAD_ATTRIBUTE_LIST l;
    ~freeList() { ::DeleteProcThreadAttributeList(l); }
  } freed{attrList};
  // Only these handles go to the child, whatever else this process holds
  // that could be inherited.
  if (!list.empty() &&
      !::UpdateProcThreadAttribute(
          attrList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
          list.size() * sizeof(HANDLE), nullptr, nullptr)) {
    s.failure = ::GetLastError();
    return s;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = h.in;
  si.StartupInfo.hStdOutput = h.out;
  si.StartupInfo.hStdError = h.err;
  si.lpAttributeList = attrList;
  PROCESS_INFORMATION pi{};
  void* env = environment == nullptr
                  ? nullptr
                  : const_cast<unsigned char*>(environment->data());
  if (!::CreateProcessW(
          program.c_str(), commandLine.data(), nullptr, nullptr, !list.empty(),
          flags | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
          env, dir, &si.StartupInfo, &pi)) {
    s.failure = ::GetLastError();
    return s;
  }
  ::CloseHandle(pi.hThread);
  s.process.reset(pi.hProcess);
  return s;
}

// This process's environment, each entry in UTF-8.
std::vector<SecretBytes> ownEnvironment() {
  std::vector<SecretBytes> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    std::string utf8 = Narrow(e);
    entries.emplace_back(std::string_view(utf8));
    WipeString(utf8);
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

// Writes all of data to h, ignoring a reader that went away.
void writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(h, data.data(), n, &put, nullptr) || put == 0) break;
    data.remove_prefix(put);
  }
}

// Reads the pipe h until its end or the deadline. Anonymous pipes cannot
// be waited on, so it looks at the pipe every few milliseconds.
SecretString readUntil(HANDLE h, steady_clock::time_point deadline) {
  SecretString out;
  char buf[4096];
  while (steady_clock::now() < deadline) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail == 0) {
      ::Sleep(5);
      continue;
    }
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(avail, sizeof(buf));
    if (!::ReadFile(h, buf, want, &got, nullptr) || got == 0) break;
    out.append(std::string_view(buf, got));
  }
  Wipe(buf, sizeof(buf));
  return out;
}

// The program file for name: name itself (with ".exe" added when it has no
// extension) when it holds a directory, else the first file of that name
// in the directories of path (a PATH value, ';' between them, each maybe
// in quotes). Batch files are not run: cmd.exe reads their arguments by
// rules no quoting fits.
bool hasExtension(std::string_view name) {
  const size_t slash = name.find_last_of("\\/");
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos &&
         (slash == std::string_view::npos || dot > slash);
}

bool isFile(const std::string& path) {
  const DWORD a = ::GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> fileAmong(const std::string& base) {
  if (hasExtension(base) && isFile(base)) return base;
  for (const char* ext : {".exe", ".com"}) {
    if (!hasExtension(base) && isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

std::optional<std::string> findProgram(const std::string& name,
                                       std::string_view path) {
  if (name.find_first_of("\\/:") != std::string::npos) return fileAmong(name);
  while (true) {
    const size_t semi = path.find(';');
    std::string dir(path.substr(0, semi));
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!dir.empty()) {
      if (dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
      if (std::optional<std::string> found = fileAmong(dir + name)) {
        return found;
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    path.remove_prefix(semi + 1);
  }
}

std::string_view pathOf(std::span<const SecretBytes> environment) {
  for (const SecretBytes& e : environment) {
    if (nameIs(e.Reveal(), "PATH")) return e.Reveal().substr(5);
  }
  return "";
}

// Why a program could not be started, in the words of other systems.
Error startError(const std::string& program, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Errorf("%s: command not found", program);
    case ERROR_ACCESS_DENIED:
      return Errorf("%s: permission denied", program);
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return Errorf("%s: exec format error", program);
    default:
      return Failure(program, code);
  }
}

// Ctrl+C and Ctrl+Break reach every process of the console: while a
// program runs in the foreground this process stays and waits for it,
// and the program decides, as a shell's child does.
BOOL WINAPI keepRunning(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

class foregroundConsole {
 public:
  foregroundConsole() { ::SetConsoleCtrlHandler(keepRunning, TRUE); }
  ~foregroundConsole() { ::SetConsoleCtrlHandler(keepRunning, FALSE); }
  foregroundConsole(const foregroundConsole&) = delete;
  foregroundConsole& operator=(const foregroundConsole&) = delete;
};

// Hands what a pipe brings to sink until it ends. The bytes may hold
// secrets until the sink has filtered them, so the buffer is wiped.
void pump(HANDLE h, int stream, const OutputSink& sink, std::mutex& mu) {
  SecretBytes buf(64 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got,
                    nullptr) ||
        got == 0) {
      return;
    }
    std::lock_guard<std::mutex> lock(mu);
    sink(stream, buf.Reveal().substr(0, got));
  }
}

// This process's standard handle, as a child may inherit it.
OwnedHandle inheritedStd(DWORD which) {
  return inheritable(::GetStdHandle(which));
}

}  // namespace

std::string ProgramPath() { return Narrow(selfPath()); }

bool OnPath(std::string_view name, std::string_view path) {
  return findProgram(std::string(name), path).has_value();
}

std::vector<SecretBytes> EnvironmentEntries() { return ownEnvironment(); }

Result<int> RunChild(const ChildStart& start, const OutputSink& sink) {
  if (start.argv.empty()) return Errorf("no program to run");
  const std::optional<std::string> program =
      findProgram(start.argv[0], pathOf(start.environment));
  if (!program) return Errorf("%s: command not found", start.argv[0]);
  const SecretBytes env = WindowsEnvironmentBlock(start.environment);
  const bool piped = start.output == ChildOutput::kPiped;
  OwnedHandle in = inheritedStd(STD_INPUT_HANDLE);
  OwnedHandle out, err;
  childPipe outPipe, errPipe;
  if (piped) {
    Result<childPipe> o = makePipe(childEnd::kWrites);
    if (!o.ok()) return o.error();
    Result<childPipe> e = makePipe(childEnd::kWrites);
    if (!e.ok()) return e.error();
    outPipe = std::move(*o);
    errPipe = std::move(*e);
  } else {
    out = inheritedStd(STD_OUTPUT_HANDLE);
    err = inheritedStd(STD_ERROR_HANDLE);
  }
  childHandles h{in.get(), piped ? outPipe.childs.get() : out.get(),
                 piped ? errPipe.childs.get() : err.get(), nullptr};
  foregroundConsole console;
  const started child =
      create(Widen(*program), Widen(WindowsCommandLine(start.argv)), &env,
             nullptr, 0, h);
  if (!child.ok()) return startError(start.argv[0], child.failure);
  // The child has its own copies; the pipes end when it closes them.
  outPipe.childs.reset();
  errPipe.childs.reset();
  if (piped) {
    std::mutex mu;
    std::thread errors([&] { pump(errPipe.mine.get(), 2, sink, mu); });
    pump(outPipe.mine.get(), 1, sink, mu);
    errors.join();
  }
  ::WaitForSingleObject(child.process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) {
    return Failure("wait");
  }
  // Windows exit codes are 32 bits wide, and are passed on as they are.
  return static_cast<int>(code);
}

Result<ToolResult> RunTool(const std::vector<std::string>& argv,
                           std::string_view input, Capture capture,
                           std::chrono::milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  if (argv.empty()) return Errorf("no program to run");
  std::vector<SecretBytes> env = ownEnvironment();
  const std::optional<std::string> program = findProgram(argv[0], pathOf(env));
  if (!program) return Errorf("%s: cannot run it", argv[0]);
  Result<childPipe> in = makePipe(childEnd::kReads);
  if (!in.ok()) return in.error();
  childPipe out;
  OwnedHandle nul = openNul(GENERIC_WRITE);
  if (capture == Capture::kStdout) {
    Result<childPipe> o = makePipe(childEnd::kWrites);
    if (!o.ok()) return o.error();
    out = std::move(*o);
  }
  const childHandles h{in->childs.get(),
                       out.childs.valid() ? out.childs.get() : nul.get(),
                       nul.get(), nullptr};
  const started child = create(Widen(*program), Widen(WindowsCommandLine(argv)),
                               nullptr, nullptr, CREATE_NO_WINDOW, h);
  if (!child.ok()) return Errorf("%s: cannot run it", argv[0]);
  in->childs.reset();
  out.childs.reset();
  writeAll(in->mine.get(), input);
  in->mine.reset();
  ToolResult result;
  if (out.mine.valid()) result.out = readUntil(out.mine.get(), deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - steady_clock::now());
  const DWORD wait = static_cast<DWORD>(std::max<int64_t>(left.count(), 0));
  if (::WaitForSingleObject(child.process.get(), wait) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.process.get(), 1);
    ::WaitForSingleObject(child.process.get(), INFINITE);
    result.status = -1;
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(child.process.get(), &code);
  result.status = static_cast<int>(code);
  return result;
}

Error StartHelper(const HelperStart& start) {
  const std::wstring self = selfPath();
  if (self.empty()) return Errorf("cannot find the ks program to start");
  std::vector<std::string> argv = {Narrow(self)};
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  std::vector<SecretBytes> env;
  for (SecretBytes& e : ownEnvironment()) {
    if (!isSecretVariable(e.Reveal())) env.push_back(std::move(e));
  }
  if (start.passHandle != -1) {
    return Errorf("a helper inherits no handle on Windows");
  }
  const SecretBytes block = WindowsEnvironmentBlock(env);
  env.clear();
  Result<childPipe> in = makePipe(childEnd::kReads);
  if (!in.ok()) return in.error();
  childPipe ready;
  OwnedHandle nul = openNul(GENERIC_WRITE);
  if (start.waitForReady) {
    Result<childPipe> r = makePipe(childEnd::kWrites);
    if (!r.ok()) return r.error();
    ready = std::move(*r);
  }
  const childHandles h{in->childs.get(),
                       ready.childs.valid() ? ready.childs.get() : nul.get(),
                       nul.get(), nullptr};
  // Out of the way of the directory the command ran in, which it would
  // keep from being removed.
  wchar_t windowsDir[MAX_PATH] = L"";
  const UINT n = ::GetSystemWindowsDirectoryW(windowsDir, MAX_PATH);
  const std::wstring root =
      n >= 3 && n < MAX_PATH ? std::wstring(windowsDir, 3) : std::wstring();
  // No console and a process group of its own: the helper outlives the
  // window it was started from, and Ctrl+C there does not reach it. It
  // leaves a job the command may run in when the job allows that.
  const DWORD detached =
      CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
  const std::wstring line = Widen(WindowsCommandLine(argv));
  const wchar_t* dir = root.empty() ? nullptr : root.c_str();
  started child =
      create(self, line, &block, dir, detached | CREATE_BREAKAWAY_FROM_JOB, h);
  if (!child.ok()) child = create(self, line, &block, dir, detached, h);
  if (!child.ok()) return Failure("start the helper", child.failure);
  in->childs.reset();
  ready.childs.reset();
  writeAll(in->mine.get(), start.input);
  in->mine.reset();
  if (!start.waitForReady) return Error();
  // The helper answers within moments; the limit only guards against one
  // that hangs before it can say so.
  std::string answer(readUntil(ready.mine.get(), steady_clock::now() +
                                                     std::chrono::seconds(10))
                         .Reveal());
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) {
    answer.pop_back();
  }
  if (answer == "ok") return Error();
  ::TerminateProcess(child.process.get(), 1);
  if (answer.empty()) return Errorf("the background process did not start");
  return Errorf("%s", answer);
}

void ReportReady(std::string_view errorText) {
  std::string line(errorText.empty() ? std::string_view("ok") : errorText);
  line.push_back('\n');
  for (std::string_view rest = line; !rest.empty();) {
    const int put =
        ::_write(1, rest.data(), static_cast<unsigned>(rest.size()));
    if (put <= 0) break;
    rest.remove_prefix(static_cast<size_t>(put));
  }
  // Closing the pipe tells the parent that nothing more comes.
  const int null = ::_open("NUL", _O_WRONLY | _O_BINARY);
  if (null >= 0) {
    ::_dup2(null, 1);
    ::_close(null);
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE,
                 reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
}

// Nothing is handed down on Windows: see StartHelper.
intptr_t HandedDownHandle() { return -1; }

namespace {

// Set by the console's handler; the helper's wait wakes up on it.
std::atomic<HANDLE> gStopEvent{nullptr};

BOOL WINAPI onStopEvent(DWORD) {
  const HANDLE e = gStopEvent.load();
  if (e != nullptr) ::SetEvent(e);
  return TRUE;
}

}  // namespace

Result<intptr_t> StopHandleOnSignals() {
  HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e == nullptr) return Failure("event");
  gStopEvent.store(e);
  // Only a helper with a console hears these (Ctrl+C, its window closed,
  // the session ending); a detached one ends by its own rules.
  ::SetConsoleCtrlHandler(onStopEvent, TRUE);
  return reinterpret_cast<intptr_t>(e);
}

// No core dumps to keep pages out of, and no terminal to hang up: the
// process set-up has already kept crash dialogs away.
void HardenHelper() {}

}  // namespace vault
