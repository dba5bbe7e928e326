// The commands that change entries: add, edit, rm, restore and import; and
// gen.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"
#include "internal/vault/totp.h"
#include "internal/base/unicode.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::Item;
using vault::Sprintf;

FlagSet itemFlagSet(const std::string& command) {
  FlagSet fs(command);
  fs.Text("user", "", "username");
  fs.Text("url", "", "url");
  fs.Text("notes", "", "notes");
  fs.Int("gen", 0, "generate password of this length");
  fs.Text("totp", "", "one-time password secret: otpauth:// URI or Base32");
  return fs;
}

// The --totp value to store: as given, without surrounding white space,
// once it is known to give codes.
Result<std::string> totpFlag(const std::string& value) {
  Result<vault::TotpParams> p = vault::ParseTotp(value);
  if (!p.ok()) return Errorf("--totp: %w", p.error());
  return std::string(vault::TrimSpace(value));
}

// A second entry of the same name is allowed, but every lookup by that
// name becomes ambiguous; say so while the user can still stop. A vault
// whose entries cannot all be read gets no warning: add never needed them.
void warnSameName(Io& io, const vault::Vault& v, const std::string& name) {
  Result<std::vector<Entry>> same = v.named(name);
  if (!same.ok()) return;
  std::string ids;
  for (const Entry& e : *same) {
    if (!ids.empty()) ids += ", ";
    ids += shortId(e.ID);
  }
  if (!ids.empty()) {
    io.err << Sprintf(
                  "warning: %q is already the name of %s; adding another "
                  "(use ids to tell them apart)\n",
                  name, ids)
           << std::flush;
  }
}

// add and edit share everything but how the item starts.
Error putItem(Io& io, const Args& args, const std::string& command) {
  FlagSet fs = itemFlagSet(command);
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) return Errorf("usage: ks %s NAME [flags]", command);
  const int64_t genLen = fs.integer("gen");
  if (genLen > kMaxPasswordLength) return lengthError();
  std::string totp;
  if (!fs.text("totp").empty()) {
    Result<std::string> t = totpFlag(fs.text("totp"));
    if (!t.ok()) return t.error();
    totp = std::move(*t);
  }

  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  Item item;
  std::string id;
  if (command == "add") {
    item.Name = (*words)[0];
    warnSameName(io, *v, item.Name);
  } else {
    Result<Entry> found = findEntry(*v, (*words)[0], false);
    if (!found.ok()) return found.error();
    item = static_cast<const Item&>(*found);
    id = found->ID;
  }
  if (!fs.text("user").empty()) item.Username = fs.text("user");
  if (!fs.text("url").empty()) item.URL = fs.text("url");
  if (!fs.text("notes").empty()) item.Notes = fs.text("notes");
  if (!totp.empty()) item.TOTP = std::move(totp);
  if (genLen > 0) {
    item.Password = gen(genLen);
    io.err << "generated password: " << item.Password << "\n" << std::flush;
  } else if (command == "add" || item.Password.empty()) {
    Result<vault::SecretBytes> pw = prompt(io, "Password for entry: ");
    if (!pw.ok()) return pw.error();
    item.Password = std::string(pw->Reveal());
  }
  Result<vault::Vault::PutResult> put = v->Put(id, item);
  vault::WipeItem(item);
  if (!put.ok()) return put.error();
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v);
  return Error();
}

}  // namespace

Error cmdAdd(Io& io, const Args& args) { return putItem(io, args, "add"); }
Error cmdEdit(Io& io, const Args& args) { return putItem(io, args, "edit"); }

Error cmdRm(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks rm NAME|ID");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  Result<Entry> found = findEntry(*v, args[0], false);
  if (!found.ok()) return found.error();
  Item marker;
  marker.Name = found->Name;
  marker.Deleted = true;
  Result<vault::Vault::PutResult> put = v->Put(found->ID, marker);
  if (!put.ok()) return put.error();
  autosync(io, *v);
  return Error();
}

Error cmdRestore(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks restore NAME|ID");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<vault::Vault::PutResult> put = v->Restore(args[0]);
  if (!put.ok()) return withCandidates(*v, args[0], true, put.error());
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v);
  return Error();
}

Error cmdImport(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks import FILE.csv");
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
  vault::Vault::ImportCounts counts = v->ImportCSV(in);
  autosync(io, *v);
  for (const vault::Vault::LeftBehind& left : counts.leftBehind) {
    io.err << Sprintf("not imported: column %q (%d %s)\n", left.column,
                      left.rows, left.rows == 1 ? "row" : "rows");
  }
  io.err << std::flush;
  if (counts.err) return Errorf("after %d imported: %w", counts.imported, counts.err);
  io.out << Sprintf("imported %d, skipped %d (duplicates or empty rows)\n",
                    counts.imported, counts.skipped)
         << (counts.leftBehind.empty()
                 ? "The CSV holds plaintext passwords: delete it.\n"
                 : "The CSV holds plaintext passwords: delete it once you "
                   "have moved what was not imported.\n");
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

}  // namespace ks
