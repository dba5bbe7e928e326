// copy and otp, and the helper that clears the clipboard later.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cmd/ks/clipboard.h"
#include "cmd/ks/commands.h"
#include "internal/port/process.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::Sprintf;

constexpr int64_t kDefaultClearSeconds = 45;
// A day: anything longer is no clearing worth waiting for.
constexpr int64_t kMaxClearSeconds = 86400;

// Opens the vault (synchronised first, as for any read) and finds the entry
// the one positional word names.
Result<Entry> entryNamed(Io& io, const std::string& query) {
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  return findEntry(*v, query, false);
}

// Starts the helper that clears the clipboard after seconds (none for 0),
// and says when that will be for the copy message. mark tells the copy
// apart (CopyToClipboard).
std::string scheduleClear(Io& io, ClipboardTool tool, std::string_view mark,
                          int64_t seconds) {
  if (seconds == 0) return "not cleared";
  // A helper of its own waits, so this command returns at once.
  Error err = vault::StartHelper(
      {{"__clear-clipboard", std::string(ClipboardName(tool)),
        std::to_string(seconds)},
       mark});
  if (err) {
    io.err << "warning: the clipboard will not be cleared: " << err.message()
           << "\n";
    return "not cleared";
  }
  return Sprintf("clears in %d s", seconds);
}

}  // namespace

Error cmdCopy(Io& io, const Args& args) {
  FlagSet fs("copy");
  fs.Text("field", "password", "the field: password, user, url, notes or otp");
  fs.Int("clear", kDefaultClearSeconds,
         "seconds until the clipboard is cleared (0: never)");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) {
    return Errorf("usage: ks copy NAME|ID [--field F] [--clear SECONDS]");
  }
  Result<EntryField> field = parseField(fs.text("field"));
  if (!field.ok()) return field.error();
  const int64_t clear = fs.integer("clear");
  if (clear < 0 || clear > kMaxClearSeconds) {
    return Errorf("--clear must be 0 to %d seconds", kMaxClearSeconds);
  }
  // Before the password prompt: without a clipboard there is nothing to do.
  Result<ClipboardTool> tool = FindClipboard(io.env);
  if (!tool.ok()) return tool.error();

  Result<Entry> e = entryNamed(io, (*words)[0]);
  if (!e.ok()) return e.error();
  const std::string name = e->Name;
  Result<vault::SecretString> value = fieldValue(io, *e, *field);
  vault::WipeItem(*e);
  if (!value.ok()) return value.error();
  if (value->empty()) {
    return Errorf("%q has no %s to copy", name, fieldNoun(*field));
  }
  Result<vault::SecretBytes> mark = CopyToClipboard(*tool, value->Reveal());
  if (!mark.ok()) return Errorf("copy: %w", mark.error());
  const std::string when = scheduleClear(io, *tool, mark->Reveal(), clear);
  io.err << Sprintf("copied the %s of %q; %s\n", fieldNoun(*field), name, when)
         << std::flush;
  return Error();
}

Error cmdOtp(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks otp NAME|ID");
  Result<Entry> e = entryNamed(io, args[0]);
  if (!e.ok()) return e.error();
  Result<vault::SecretString> code = fieldValue(io, *e, EntryField::kOtp);
  vault::WipeItem(*e);
  if (!code.ok()) return code.error();
  code->push_back('\n');
  io.out << code->Reveal();
  return Error();
}

// __clear-clipboard TOOL SECONDS, with the copy's mark (the copied text, or
// on Windows the clipboard's sequence number) on standard input: waits,
// then clears the clipboard if it still holds that copy. Whatever was
// copied since is left alone.
Error cmdClearClipboard(Io& io, const Args& args) {
  vault::HardenHelper();
  if (args.size() != 2)
    return Errorf("usage: ks __clear-clipboard TOOL SECONDS");
  const std::optional<ClipboardTool> tool = ClipboardByName(args[0]);
  int64_t seconds = 0;
  for (char c : args[1]) {
    if (c < '0' || c > '9' || seconds > kMaxClearSeconds) {
      return Errorf("bad number of seconds %q", args[1]);
    }
    seconds = seconds * 10 + (c - '0');
  }
  if (!tool) return Errorf("unknown clipboard tool %q", args[0]);
  Result<vault::SecretString> input = readAllInput(io.inFd);
  if (!input.ok()) return input.error();
  // Kept for the wait in memory that is neither swapped nor dumped.
  Result<vault::LockedBytes> copied = vault::LockedBytes::Make(input->size());
  if (!copied.ok()) return copied.error();
  std::copy_n(input->Reveal().data(), input->size(), copied->data());
  input = vault::SecretString();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Result<bool> unchanged = ClipboardStillHolds(*tool, copied->Reveal());
  if (!unchanged.ok()) return unchanged.error();
  if (!*unchanged) return Error();
  return ClearClipboard(*tool);
}

}  // namespace ks
