// Shell completion: the scripts for bash, zsh and fish, and the entry names
// they offer. Names come only from an agent that holds the vault: pressing
// Tab must never ask for a password or spend a key derivation.
#include <string_view>

#include "cmd/ks/commands.h"
#include "internal/agent/agent.h"

namespace ks {
namespace {

constexpr std::string_view kBash = R"sh(# bash completion for ks
_ks() {
  local cur prev cmd flags name
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  COMPREPLY=()
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "init login add list get edit history rm import trash restore passwd sync gen unlock lock copy find otp version completion" -- "$cur"))
    return
  fi
  cmd="${COMP_WORDS[1]}"
  if [ "$prev" = "--field" ]; then
    COMPREPLY=($(compgen -W "password user url notes otp" -- "$cur"))
    return
  fi
  case "$cmd" in
    init|login) flags="--email --server --register-code --local" ;;
    add|edit) flags="--user --url --notes --gen --totp" ;;
    get) flags="--show --json --field" ;;
    history) flags="--show --json" ;;
    list|trash|find) flags="--json" ;;
    copy) flags="--field --clear" ;;
    unlock) flags="--for" ;;
    completion) COMPREPLY=($(compgen -W "bash zsh fish" -- "$cur")); return ;;
    import) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return
  fi
  case "$cmd" in
    edit|get|history|rm|restore|copy|otp)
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
    compadd init login add list get edit history rm import trash restore passwd sync gen unlock lock copy find otp version completion
    return
  fi
  cmd=${words[2]}
  if [[ ${words[CURRENT-1]} == --field ]]; then
    compadd password user url notes otp
    return
  fi
  case $cmd in
    init|login) flags=(--email --server --register-code --local) ;;
    add|edit) flags=(--user --url --notes --gen --totp) ;;
    get) flags=(--show --json --field) ;;
    history) flags=(--show --json) ;;
    list|trash|find) flags=(--json) ;;
    copy) flags=(--field --clear) ;;
    unlock) flags=(--for) ;;
    completion) compadd bash zsh fish; return ;;
    import) _files; return ;;
  esac
  if [[ $PREFIX == -* ]]; then
    compadd -a flags
    return
  fi
  case $cmd in
    edit|get|history|rm|restore|copy|otp)
      names=(${(f)"$(command ks __names 2>/dev/null)"})
      compadd -a names
      ;;
  esac
}
if [[ $funcstack[1] == _ks ]]; then _ks "$@"; else compdef _ks ks; fi
)sh";

constexpr std::string_view kFish = R"sh(# fish completion for ks
complete -c ks -f
complete -c ks -n __fish_use_subcommand -a 'init login add list get edit history rm import trash restore passwd sync gen unlock lock copy find otp version completion'
complete -c ks -n '__fish_seen_subcommand_from init login' -l email -r
complete -c ks -n '__fish_seen_subcommand_from init login' -l server -r
complete -c ks -n '__fish_seen_subcommand_from init login' -l register-code -r
complete -c ks -n '__fish_seen_subcommand_from init login' -l local
complete -c ks -n '__fish_seen_subcommand_from add edit' -l user -r
complete -c ks -n '__fish_seen_subcommand_from add edit' -l url -r
complete -c ks -n '__fish_seen_subcommand_from add edit' -l notes -r
complete -c ks -n '__fish_seen_subcommand_from add edit' -l gen -r
complete -c ks -n '__fish_seen_subcommand_from add edit' -l totp -r
complete -c ks -n '__fish_seen_subcommand_from get history' -l show
complete -c ks -n '__fish_seen_subcommand_from get history list trash find' -l json
complete -c ks -n '__fish_seen_subcommand_from get copy' -l field -x -a 'password user url notes otp'
complete -c ks -n '__fish_seen_subcommand_from copy' -l clear -r
complete -c ks -n '__fish_seen_subcommand_from unlock' -l for -r
complete -c ks -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'
complete -c ks -n '__fish_seen_subcommand_from import' -F
complete -c ks -n '__fish_seen_subcommand_from edit get history rm restore copy otp' -a '(command ks __names 2>/dev/null)'
)sh";

}  // namespace

Error cmdCompletion(Io& io, const Args& args) {
  const std::string shell = args.size() == 1 ? args[0] : "";
  if (shell == "bash") {
    io.out << kBash;
  } else if (shell == "zsh") {
    io.out << kZsh;
  } else if (shell == "fish") {
    io.out << kFish;
  } else {
    return vault::Errorf("usage: ks completion bash|zsh|fish");
  }
  return Error();
}

Error cmdNames(Io& io, const Args&) {
  Result<std::optional<vault::Vault>> held =
      vault::OpenWithAgent(io.env, vaultPath(io));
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
