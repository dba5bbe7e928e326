// The command table of ks: every command word with its usage line, what
// shell completion offers after it, and its handler. Dispatch, the usage
// text and the completion scripts all come from it, so a new command is
// one row (and its handler).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"

namespace ks {

// What a flag takes, as completion offers it: nothing (an on/off flag),
// any value, or one of the field names of parseField.
enum class FlagValue { kNone, kText, kField };

struct CommandFlag {
  std::string_view name;  // without the dashes
  FlagValue value = FlagValue::kNone;
};

// The flags of one command in the order completion offers them. A fixed
// array, so a table row holds its flags itself; a row with more than kMax
// flags is not a constant expression, and the table fails to compile.
class CommandFlags {
 public:
  static constexpr size_t kMax = 16;
  constexpr CommandFlags() = default;
  constexpr CommandFlags(std::initializer_list<CommandFlag> flags) {
    for (const CommandFlag& f : flags) flags_[size_++] = f;
  }
  constexpr const CommandFlag* begin() const { return flags_.data(); }
  constexpr const CommandFlag* end() const { return flags_.data() + size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<CommandFlag, kMax> flags_{};
  size_t size_ = 0;
};

// What completion offers for a command's other words: nothing, the entry
// names (from an agent only), file names, or the shells it has scripts for.
enum class Operand { kNone, kEntryName, kFile, kShell };

// Whether the usage text and completion show a command. The hidden ones
// are ks's own: the helpers it starts and completion's name lookup.
enum class Shown { kListed, kHidden };

struct Command {
  std::string_view name;
  // The usage line: the words after the name, and a note shown in
  // parentheses after them ("" for none), where "\n" continues the note
  // on the next line.
  std::string_view synopsis;
  std::string_view note;
  Error (*run)(Io& io, const Args& args);
  CommandFlags flags;
  Operand operand = Operand::kNone;
  Shown shown = Shown::kListed;
};

// Every command, listed ones in the order of the usage text.
std::span<const Command> commands();

// The usage text, without the line end printing adds.
std::string usageText();

// Runs the command words[0] names with the words after it, and returns its
// handler's error. With no words, or a first word that names no command,
// writes the usage text and a line end to io.out instead.
Error dispatch(Io& io, const Args& words);

}  // namespace ks
