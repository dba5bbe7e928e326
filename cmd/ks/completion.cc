// Shell completion: the scripts for bash, zsh and fish, filled in from the
// command table, and the entry names they offer. Names come only from an
// agent that holds the vault: pressing Tab must never ask for a password or
// spend a key derivation.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ks/command_table.h"
#include "cmd/ks/commands.h"
#include "internal/agent/agent.h"

namespace ks {
namespace {

// In the scripts: @commands@ the listed command words, @field-flags@ the
// flags that take a field name ("--a|--b"), @fields@ the field names,
// @entry-commands@ the commands whose words are entry names, @arms@ what
// each command's words are. In the arms: @name@, @flags@, @shells@.
constexpr std::string_view kBash = R"sh(# bash completion for ks
_ks() {
  local cur prev cmd flags name
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "@commands@" -- "$cur"))
    return
  fi
  cmd="${COMP_WORDS[1]}"
  case "$prev" in
    @field-flags@) COMPREPLY=($(compgen -W "@fields@" -- "$cur")); return ;;
  esac
  case "$cmd" in
@arms@  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return
  fi
  case "$cmd" in
    @entry-commands@)
      while IFS= read -r name; do
        [[ "$name" == "$cur"* ]] && COMPREPLY+=("$(printf '%q' "$name")")
      done < <(command ks __names 2>/dev/null)
      ;;
  esac
}
complete -F _ks ks
)sh";

constexpr std::string_view kZsh = R"sh(#compdef ks
# zsh completion for ks
_ks() {
  local cmd
  local -a flags names
  if (( CURRENT == 2 )); then
    compadd @commands@
    return
  fi
  cmd=${words[2]}
  case ${words[CURRENT-1]} in
    @field-flags@) compadd @fields@; return ;;
  esac
  case $cmd in
@arms@  esac
  if [[ $PREFIX == -* ]]; then
    compadd -a flags
    return
  fi
  case $cmd in
    @entry-commands@)
      names=(${(f)"$(command ks __names 2>/dev/null)"})
      compadd -a names
      ;;
  esac
}
if [[ $funcstack[1] == _ks ]]; then _ks "$@"; else compdef _ks ks; fi
)sh";

constexpr std::string_view kFish = R"sh(# fish completion for ks
complete -c ks -f
complete -c ks -n __fish_use_subcommand -a '@commands@'
@arms@complete -c ks -n '__fish_seen_subcommand_from @entry-commands@' -a '(command ks __names 2>/dev/null)'
)sh";

std::string filled(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>>
        values) {
  std::string out(text);
  for (const auto& [key, value] : values) {
    std::string mark(1, '@');
    mark.append(key).push_back('@');
    for (size_t at; (at = out.find(mark)) != std::string::npos;) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

template <typename Range>
std::string joined(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

std::string dashed(std::string_view flag) { return "--" + std::string(flag); }

// The case arm of a command in bash or zsh: file or shell names end there;
// its flags are offered further on, after a dash.
struct caseArms {
  std::string_view flags, files, shells;
};
constexpr caseArms kBashArms = {
    "    @name@) flags=\"@flags@\" ;;\n",
    "    @name@) COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n",
    "    @name@) COMPREPLY=($(compgen -W \"@shells@\" -- \"$cur\")); "
    "return ;;\n"};
constexpr caseArms kZshArms = {"    @name@) flags=(@flags@) ;;\n",
                               "    @name@) _files; return ;;\n",
                               "    @name@) compadd @shells@; return ;;\n"};

std::string caseArm(const caseArms& arms, const Command& c) {
  if (c.operand == Operand::kFile) {
    return filled(arms.files, {{"name", c.name}});
  }
  if (c.operand == Operand::kShell) {
    return filled(arms.shells, {{"name", c.name}});
  }
  if (c.flags.empty()) return "";
  std::vector<std::string> flags;
  for (const CommandFlag& f : c.flags) flags.push_back(dashed(f.name));
  return filled(arms.flags, {{"name", c.name}, {"flags", joined(flags, " ")}});
}

std::string bashArm(const Command& c) { return caseArm(kBashArms, c); }
std::string zshArm(const Command& c) { return caseArm(kZshArms, c); }

// fish knows where a command word stands: one line per flag, by what the
// flag takes, and one for the other words.
std::string fishLines(const Command& c) {
  const std::string when = "complete -c ks -n '__fish_seen_subcommand_from " +
                           std::string(c.name) + "'";
  std::string out;
  for (const CommandFlag& f : c.flags) {
    out += when + " -l " + std::string(f.name);
    if (f.value == FlagValue::kText) out += " -r";
    if (f.value == FlagValue::kField) out += " -x -a '@fields@'";
    out += "\n";
  }
  if (c.operand == Operand::kFile) out += when + " -F\n";
  if (c.operand == Operand::kShell) out += when + " -a '@shells@'\n";
  return out;
}

struct shell {
  std::string_view name;
  std::string_view script;
  std::string (*arm)(const Command& c);
  std::string_view entrySeparator;
};
constexpr shell kShells[] = {{"bash", kBash, bashArm, "|"},
                             {"zsh", kZsh, zshArm, "|"},
                             {"fish", kFish, fishLines, " "}};

std::string script(const shell& sh) {
  std::vector<std::string_view> words, entries, shells;
  std::vector<std::string> fieldFlags;
  std::string arms;
  for (const Command& c : commands()) {
    if (c.shown != Shown::kListed) continue;
    words.push_back(c.name);
    if (c.operand == Operand::kEntryName) entries.push_back(c.name);
    for (const CommandFlag& f : c.flags) {
      const std::string flag = dashed(f.name);
      if (f.value == FlagValue::kField &&
          std::find(fieldFlags.begin(), fieldFlags.end(), flag) ==
              fieldFlags.end()) {
        fieldFlags.push_back(flag);
      }
    }
    arms += sh.arm(c);
  }
  for (const shell& other : kShells) shells.push_back(other.name);
  // The arms go in first: they bring @fields@ and @shells@ of their own.
  return filled(sh.script,
                {{"arms", arms},
                 {"commands", joined(words, " ")},
                 {"field-flags", joined(fieldFlags, "|")},
                 {"entry-commands", joined(entries, sh.entrySeparator)},
                 {"fields", joined(kFieldNames, " ")},
                 {"shells", joined(shells, " ")}});
}

}  // namespace

Error cmdCompletion(Io& io, const Args& args) {
  const std::string wanted = args.size() == 1 ? args[0] : "";
  for (const shell& sh : kShells) {
    if (sh.name == wanted) {
      io.out << script(sh);
      return Error();
    }
  }
  return vault::Errorf("usage: ks completion bash|zsh|fish");
}

Error cmdNames(Io& io, const Args&) {
  Result<std::optional<vault::Vault>> held =
      vault::OpenWithAgent(io.env, vaultPath(io), vaultOptions(io));
  if (!held.ok() || !*held) return Error();  // nothing to offer, silently
  Result<std::vector<vault::Entry>> live = (*held)->summaries(false);
  if (!live.ok()) return Error();
  for (vault::Entry& e : *live) {
    io.out << shown(io, e.Name) << "\n";
    vault::WipeItem(e);
  }
  return Error();
}

}  // namespace ks
