// The commands that change entries: add, edit, rm, restore and import; and
// the generators, gen and phrase.
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"
#include "cmd/ks/item_changes.h"
#include "internal/base/unicode.h"
#include "internal/crypto/passphrase.h"
#include "internal/port/console.h"
#include "internal/vault/import.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::Item;
using vault::Sprintf;

// A second entry of the same name is allowed, but every lookup by that
// name becomes ambiguous; say so while the user can still stop. A vault
// whose entries cannot all be read gets no warning: add never needed them.
void warnSameName(Io& io, const vault::Vault& v, const std::string& name,
                  std::string_view doing) {
  // Only the entries of that name are made: on a big vault an add then
  // costs no listing of every entry.
  Result<std::vector<Entry>> same = v.named(name);
  if (!same.ok() || same->empty()) return;
  Result<std::vector<std::string>> shown = shownIds(v, *same);
  if (!shown.ok()) return;
  std::string ids;
  for (const std::string& id : *shown) {
    if (!ids.empty()) ids += ", ";
    ids += id;
  }
  if (!ids.empty()) {
    io.err << Sprintf(
                  "warning: %q is already the name of %s; %s (use ids to "
                  "tell them apart)\n",
                  name, ids, doing)
           << std::flush;
  }
}

// The entry's password as the user types it. On a console it is asked
// twice, since a typo stored unseen would lock the user out of the site;
// from a pipe one line is the answer, as scripts have always given it.
Result<vault::SecretString> typedPassword(Io& io) {
  Result<vault::SecretString> pw = prompt(io, "Password for entry: ");
  if (!pw.ok()) return pw.error();
  if (vault::IsConsole(io.inFd)) {
    Result<vault::SecretString> again = prompt(io, "Repeat: ");
    if (!again.ok()) return again.error();
    if (*pw != *again) return Errorf("passwords differ");
  }
  return pw;
}

// Sets the item's password as the changes ask.
Error newPassword(Io& io, const ItemChanges& changes, bool adding, Item& item) {
  switch (changes.password) {
    case NewPassword::kGenerate:
      item.Password = gen(changes.length);
      break;
    case NewPassword::kPhrase: {
      Result<vault::SecretString> phrase = vault::Passphrase(changes.length);
      if (!phrase.ok()) return phrase.error();
      item.Password = std::move(*phrase);
      break;
    }
    case NewPassword::kDefault:
      if (!adding && !item.Password.empty()) return Error();
      [[fallthrough]];
    case NewPassword::kAsk: {
      Result<vault::SecretString> typed = typedPassword(io);
      if (!typed.ok()) return typed.error();
      item.Password = std::move(*typed);
      return Error();
    }
  }
  return Error();
}

bool generates(NewPassword p) {
  return p == NewPassword::kGenerate || p == NewPassword::kPhrase;
}

// add and edit share everything but how the item starts.
Error putItem(Io& io, const Args& args, const std::string& command) {
  FlagSet fs = itemFlagSet(command);
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) return Errorf("usage: ks %s NAME [flags]", command);
  Result<ItemChanges> changes = readItemChanges(fs);
  if (!changes.ok()) return changes.error();

  Result<vault::Vault> v = open(io, Purpose::kChange);
  if (!v.ok()) return v.error();
  const bool adding = command == "add";
  Item item;
  Entry before;
  if (adding) {
    item.Name = (*words)[0];
  } else {
    Result<Entry> found = findEntry(*v, (*words)[0], false);
    if (!found.ok()) return found.error();
    before = std::move(*found);
    item = static_cast<const Item&>(before).Clone();
  }
  applyChanges(item, *changes);
  // A rename to another entry's name makes that name ambiguous just as a
  // second add would.
  if (adding || !vault::EqualFold(item.Name, before.Name)) {
    warnSameName(io, *v, item.Name,
                 adding ? "adding another" : "renaming this one too");
  }
  if (Error err = newPassword(io, *changes, adding, item)) return err;
  // Writing an identical version would only grow the history.
  if (!adding && sameItem(item, before)) {
    io.out << "nothing to change\n" << std::flush;
    return Error();
  }
  Result<vault::Vault::PutResult> put = v->Put(before.ID, item);
  // The only time a generated password is shown, so only once it is
  // stored: one shown for a save that failed would be taken into use.
  if (put.ok() && generates(changes->password)) {
    io.err << "generated password: " << item.Password.Reveal() << "\n"
           << std::flush;
  }
  vault::WipeItem(item);
  if (!put.ok()) return put.error();
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v, SyncPoint::kAfterWrite);
  return Error();
}

}  // namespace

Error cmdAdd(Io& io, const Args& args) { return putItem(io, args, "add"); }
Error cmdEdit(Io& io, const Args& args) { return putItem(io, args, "edit"); }

Error cmdRm(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks rm NAME|ID");
  Result<vault::Vault> v = open(io, Purpose::kChange);
  if (!v.ok()) return v.error();
  Result<Entry> found = findEntry(*v, args[0], false);
  if (!found.ok()) return found.error();
  Item marker;
  marker.Name = found->Name;
  marker.Deleted = true;
  Result<vault::Vault::PutResult> put = v->Put(found->ID, marker);
  if (!put.ok()) return put.error();
  autosync(io, *v, SyncPoint::kAfterWrite);
  return Error();
}

Error cmdRestore(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks restore NAME|ID");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeWrite);
  Result<vault::Vault::PutResult> put = v->Restore(args[0]);
  if (!put.ok()) return withCandidates(*v, args[0], true, put.error());
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v, SyncPoint::kAfterWrite);
  return Error();
}

namespace {

// What no entry took: CSV columns by their rows, the data of the other
// formats by their entries.
void printLeftOut(Io& io, const vault::ImportSummary& summary) {
  const bool csv = summary.format == vault::ImportFormat::kCSV;
  for (const vault::LeftOut& left : summary.leftOut) {
    const bool one = left.count == 1;
    if (csv) {
      io.err << Sprintf("not imported: column %q (%d %s)\n", left.what,
                        left.count, one ? "row" : "rows");
    } else {
      io.err << Sprintf("not imported: %s (%d %s)\n", left.what, left.count,
                        one ? "entry" : "entries");
    }
  }
  io.err << std::flush;
}

}  // namespace

Error cmdImport(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks import FILE");
  // Opened before the password is asked for, so a wrong path costs nothing.
  // The name is UTF-8; a path made from it opens the same file on every
  // system (on Windows a plain string would go through the code page).
  const std::u8string name(args[0].begin(), args[0].end());
  std::ifstream in(std::filesystem::path(name), std::ios::binary);
  if (!in.is_open()) {
    return Errorf("open %s: %s", args[0], vault::ErrnoText(errno));
  }
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  const vault::ImportSummary summary = vault::ImportFile(*v, in);
  autosync(io, *v, SyncPoint::kAfterWrite);
  printLeftOut(io, summary);
  if (summary.err) {
    return Errorf("after %d imported: %w", summary.imported, summary.err);
  }
  const bool csv = summary.format == vault::ImportFormat::kCSV;
  io.out << Sprintf("imported %d, skipped %d (duplicates or empty %s)\n",
                    summary.imported, summary.skipped, csv ? "rows" : "entries")
         << (csv ? "The CSV" : "The file") << " holds plaintext passwords: "
         << (summary.leftOut.empty()
                 ? "delete it.\n"
                 : "delete it once you have moved what was not imported.\n");
  return Error();
}

Error cmdGen(Io& io, const Args& args) {
  int64_t length = kDefaultPasswordLength;
  if (!args.empty()) {
    if (std::optional<int64_t> n = scanInt(args[0])) length = *n;
  }
  if (length < 0 || length > kMaxPasswordLength) return lengthError();
  printGenerated(io.out, length);
  return Error();
}

Error cmdPhrase(Io& io, const Args& args) {
  int64_t words = vault::kDefaultPassphraseWords;
  if (args.size() > 1) return Errorf("usage: ks phrase [WORDS]");
  if (!args.empty()) {
    const std::string& w = args[0];
    const auto [end, ec] =
        std::from_chars(w.data(), w.data() + w.size(), words);
    if (ec != std::errc() || end != w.data() + w.size()) {
      return Errorf("usage: ks phrase [WORDS]");
    }
  }
  Result<vault::SecretString> phrase = vault::Passphrase(words);
  if (!phrase.ok()) return phrase.error();
  phrase->push_back('\n');
  io.out << phrase->Reveal();
  return Error();
}

}  // namespace ks
