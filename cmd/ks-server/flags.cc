#include "cmd/ks-server/commands.h"
#include "internal/port/paths.h"

namespace ks_server {

void Flags::Text(std::string name, std::string def) {
  flags_[std::move(name)] = Flag{false, std::move(def)};
}

void Flags::Switch(std::string name) { flags_[std::move(name)] = Flag{true}; }

Error Flags::Parse(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (word == "--") {
      operands_.insert(operands_.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      operands_.push_back(args[i]);
      continue;
    }
    word.remove_prefix(word[1] == '-' ? 2 : 1);
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    auto f = flags_.find(name);
    if (f == flags_.end()) {
      return vault::Errorf("unknown flag %q%w", args[i], kUsageError);
    }
    if (f->second.isSwitch) {
      if (eq != std::string_view::npos) {
        return vault::Errorf("flag --%s takes no value%w", name, kUsageError);
      }
      f->second.given = true;
      continue;
    }
    if (eq != std::string_view::npos) {
      f->second.value = std::string(word.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      f->second.value = args[++i];
    } else {
      return vault::Errorf("flag --%s needs a value%w", name, kUsageError);
    }
    f->second.given = true;
  }
  return Error();
}

const std::string& Flags::text(const std::string& name) const {
  return flags_.find(name)->second.value;
}
bool Flags::given(const std::string& name) const {
  auto f = flags_.find(name);
  return f != flags_.end() && f->second.given;
}

std::string DefaultDatabase(const GetEnv& getenv) {
  const char* db = getenv("KS_SERVER_DB");
  if (db != nullptr && *db != '\0') return db;
  const char* data = getenv("XDG_DATA_HOME");
  std::string dir;
  if (data != nullptr && *data != '\0') {
    dir = data;
  } else {
    const std::string home = vault::HomeDir(getenv);
    dir = (home.empty() ? std::string(".") : home) + "/.local/share";
  }
  return "sqlite:" + dir + "/kestrava/server.db";
}

}  // namespace ks_server
