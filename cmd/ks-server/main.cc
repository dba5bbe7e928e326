// ks-server: the sync server. The commands live in commands.cc; main only
// sets up the process and passes on the exit status.
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "cmd/ks-server/commands.h"

int main(int argc, char** argv) {
  // A client that hangs up must not end the process through a write.
  signal(SIGPIPE, SIG_IGN);
  ks_server::Io io{std::cout, std::cerr,
                   [](const char* name) { return std::getenv(name); }};
  return ks_server::RunCommand(io, ks_server::Args(argv + 1, argv + argc));
}
