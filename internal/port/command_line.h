// How a Windows program is handed its arguments and environment: one
// command line that its C runtime splits again (and CommandLineToArgvW
// alike), and a block of UTF-16 "NAME=value" strings in the order
// CreateProcessW wants. Plain code, so that both systems test it; only
// the Windows bodies in process_windows.cc start programs with it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/secret.h"

namespace vault {

// One argument after the program name, quoted so that the runtime's
// parser gives back exactly arg: as it is when it holds no blank or
// quote, else in quotes, with each quote and the backslashes before a
// quote or before the closing one doubled up as that parser undoes it.
std::string QuoteWindowsArgument(std::string_view arg);

// The command line for argv (UTF-8): argv[0], the program, is read by
// other rules (no backslash escapes), so it is only put in quotes when it
// holds a blank or is empty; the rest as QuoteWindowsArgument gives them.
std::string WindowsCommandLine(const std::vector<std::string>& argv);

// The environment block for "NAME=value" entries (UTF-8): each entry in
// UTF-16 (little-endian bytes) ending in a 0 unit, sorted by name without
// regard to letter case as Windows keeps its environment, and a further 0
// unit after the last. Names are equal in any letter case on Windows, so
// of two such entries the later one is kept. Names may begin with '=', as
// the hidden per-drive directories do. The bytes may hold secrets.
SecretBytes WindowsEnvironmentBlock(std::span<const SecretBytes> entries);

}  // namespace vault
