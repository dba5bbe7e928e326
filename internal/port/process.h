// Starting other programs: tools run with their input on a pipe (the
// clipboard tools), a program run in the foreground with an environment of
// the caller's making (ks run), and this program again as a helper that
// outlives the command (the agent, the clipboard clearer). The one place
// processes are created; POSIX bodies in process_posix.cc, Windows ones in
// process_windows.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// The absolute path of this program's file; empty when the system cannot
// tell.
std::string ProgramPath();

// Whether an executable of this name is in one of the directories of path
// (a PATH value).
bool OnPath(std::string_view name, std::string_view path);

struct ToolResult {
  int status = 0;   // the exit status; -1 when it was killed or died
  // Standard output, when captured: what a clipboard holds, so a secret.
  SecretString out;
};
enum class Capture { kNone, kStdout };
// Runs argv (argv[0] looked up on PATH) with input on its standard input
// (never in its arguments) and its standard error discarded, waiting at
// most limit before killing it. Standard output is captured or discarded;
// a tool that leaves a process behind (clipboard owners do) must not hold
// a captured output open.
Result<ToolResult> RunTool(const std::vector<std::string>& argv,
                           std::string_view input, Capture capture,
                           std::chrono::milliseconds limit);

// This process's environment, one NAME=value entry each, in its order.
std::vector<SecretBytes> EnvironmentEntries();

// A program in the foreground: its standard output and error are this
// process's own, or pipes whose bytes the caller sees first.
enum class ChildOutput { kInherited, kPiped };
// Called with each piece of a piped child's output as it comes: the stream
// (1 for standard output, 2 for standard error) and the bytes.
using OutputSink = std::function<void(int stream, std::string_view bytes)>;
struct ChildStart {
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" each: it may hold secrets,
  // which go nowhere else (not into its arguments, not into a file).
  std::span<const SecretBytes> environment;
  ChildOutput output = ChildOutput::kInherited;
};
// Runs argv[0] (looked up on the PATH of environment unless it holds a
// slash) with exactly that environment and this process's standard input,
// and waits for it, handing piped output to sink until both pipes end.
// While it runs, SIGINT and SIGQUIT are ignored here (from a terminal they
// reach the child as well, and it decides), and SIGTERM and SIGHUP are
// passed on to it. Returns its exit status as a shell reports it: the code
// it exited with, or 128 plus the signal that ended it. An error naming
// argv[0] when it cannot be started.
//
// On Windows: a name without a directory is looked for with ".exe" and
// ".com" added when it has no extension (batch files are not started:
// cmd.exe reads their arguments by rules no quoting fits); the arguments
// are quoted for the C runtime's parser; Ctrl+C and Ctrl+Break, which the
// console sends to both, are left to the child; and the exit code, all 32
// bits of it, is the status. The sink is called from two threads in turn,
// never at once.
Result<int> RunChild(const ChildStart& start, const OutputSink& sink);

// Starts this program (`ks <args>`) in a session of its own, in /, with
// standard error discarded and an environment without the master passwords.
// input goes to its standard input; passHandle (unless -1) becomes its
// descriptor 3 (HandedDownHandle). With waitForReady, waits for the helper to
// report on standard output: "ok" and a line end, or an error text, which is
// returned. Otherwise its standard output is discarded. The helper is not
// waited for. On Windows it has no console and a process group of its own,
// in the root directory of the system's drive, and inherits no handle:
// passHandle must be -1 there.
struct HelperStart {
  std::vector<std::string> args;
  std::string_view input;
  intptr_t passHandle = -1;
  bool waitForReady = false;
};
Error StartHelper(const HelperStart& start);

// In a helper started so: tells the waiting parent it is ready (or why it
// cannot start), then lets go of standard output.
void ReportReady(std::string_view errorText);

// In a helper started so: the handle its parent passed (descriptor 3 on
// POSIX), -1 on Windows, where none is.
intptr_t HandedDownHandle();

// A handle that becomes readable when the process is asked to end (SIGTERM,
// or SIGINT): what a helper waits on beside its work, so that it ends
// through its destructors, which wipe what it holds. On Windows an event,
// set when the console (if the helper has one) says Ctrl+C, Ctrl+Break,
// close or the session's end.
Result<intptr_t> StopHandleOnSignals();

// Detaches a helper from what a command's process has: the pages of this
// process are kept out of core dumps and away from debuggers of the same
// user, and a hang-up of the terminal it came from is ignored.
void HardenHelper();

}  // namespace vault
