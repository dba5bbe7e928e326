// The commands of ks-server and what they share: the flag parser, the
// default database and the command table that drives dispatch and usage.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/port/paths.h"

namespace ks_server {

using vault::Error;
using Args = std::vector<std::string>;

// A refused command line: main prints the message and ends with status 2.
// Its own text is empty, so wrapping it as "%s%w" adds nothing.
inline const Error kUsageError = Error::Sentinel("");

// A command's flags: "--name value", "--name=value" or "-name" forms for
// text flags, "--name" alone for switches. Words that are not flags are
// kept, in order, as operands.
class Flags {
 public:
  void Text(std::string name, std::string def);
  void Switch(std::string name);
  // Errors wrap kUsageError.
  Error Parse(const Args& args);

  const std::string& text(const std::string& name) const;
  bool given(const std::string& name) const;
  const Args& operands() const { return operands_; }

 private:
  struct Flag {
    bool isSwitch = false;
    std::string value;
    bool given = false;
  };
  std::map<std::string, Flag, std::less<>> flags_;
  Args operands_;
};

using vault::GetEnv;

// $KS_SERVER_DB when set and not empty; else "sqlite:" and
// $XDG_DATA_HOME/kestrava/server.db, with .local/share under the home
// directory (vault::HomeDir) in place of $XDG_DATA_HOME when that is unset
// or empty.
std::string DefaultDatabase(const GetEnv& getenv);

struct Io {
  std::ostream& out;
  std::ostream& err;
  GetEnv getenv;
};

// Each returns the exit status; messages go to io.err.
int Serve(Io& io, const Args& args);
int Invite(Io& io, const Args& args);
int Backup(Io& io, const Args& args);

// The usage text, from the command table.
std::string Usage();
// Dispatches args (without the program name) to a command.
int RunCommand(Io& io, const Args& args);

}  // namespace ks_server
