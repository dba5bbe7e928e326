// What a program of this project does first, and how it reads its command
// line and environment: the platform's side of process set-up, shared by
// ks and ks-mcp. The one place these differ between POSIX and Windows.
#pragma once

#include <string>
#include <vector>

#include "internal/port/paths.h"

namespace vault {

struct StartupOptions {
  // A reader that closes our standard output must not end the process; the
  // writer notices the failed write instead.
  bool ignoreBrokenPipe = false;
};

// Keeps what the process holds out of crash reports and core dumps, and on
// Windows: no error dialogs for scripts to hang on, standard streams in
// binary mode (no carriage return added or removed), and UTF-8 output on a
// console.
void SetUpProcess(const StartupOptions& options);

// The command-line words after the program name, in UTF-8 (on Windows read
// from the wide command line, not the code page's argv).
std::vector<std::string> CommandLineWords(int argc, char** argv);

// The process environment in UTF-8 (on Windows converted from the wide
// environment, where names match without regard to case). A pointer
// returned stays valid at least until the variable is changed (on Windows
// until the process ends).
const GetEnv& ProcessEnv();

// For a secret handed over in the environment (a master password), once it
// has served: wipes the value where this process holds it and removes the
// variable, so that neither its memory nor what the system shows of its
// environment (/proc/<pid>/environ, read from the block the process
// started with) keeps the text. Pointers ProcessEnv gave for it then point
// at zeros. Children started later do not inherit it. Copies outside the
// process, such as its parent's, are out of reach.
void ForgetEnv(const char* name);

}  // namespace vault
