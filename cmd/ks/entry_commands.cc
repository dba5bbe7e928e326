// The commands that work on entries: add, edit, get, history, list, rm,
// trash, restore, import and gen.
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/generator.h"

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
  return fs;
}

FlagSet showFlagSet(const std::string& command) {
  FlagSet fs(command);
  fs.Bool("show", false, "print passwords");
  return fs;
}

std::string shortId(const std::string& id) { return id.substr(0, 8); }

void printBlock(Io& io, const Entry& e, bool show) {
  io.out << Sprintf("v%d %s\n  name: %s\n  user: %s\n  url:  %s\n  pass: %s\n"
                    "  notes: %s\n",
                    e.N, e.At.FormatSeconds(), e.Name, e.Username, e.URL,
                    show ? std::string_view(e.Password)
                         : std::string_view("(hidden, use --show)"),
                    e.Notes);
}

// add and edit share everything but how the item starts.
Error putItem(Io& io, const Args& args, const std::string& command) {
  FlagSet fs = itemFlagSet(command);
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) return Errorf("usage: ks %s NAME [flags]", command);
  const int64_t genLen = fs.integer("gen");
  if (genLen > kMaxPasswordLength) return lengthError();

  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  Item item;
  std::string id;
  if (command == "add") {
    item.Name = (*words)[0];
  } else {
    Result<Entry> found = v->find((*words)[0], false);
    if (!found.ok()) return found.error();
    item = static_cast<const Item&>(*found);
    id = found->ID;
  }
  if (!fs.text("user").empty()) item.Username = fs.text("user");
  if (!fs.text("url").empty()) item.URL = fs.text("url");
  if (!fs.text("notes").empty()) item.Notes = fs.text("notes");
  if (genLen > 0) {
    item.Password = gen(genLen);
    io.err << "generated password: " << item.Password << "\n" << std::flush;
  } else if (command == "add" || item.Password.empty()) {
    Result<vault::SecretBytes> pw = prompt(io, "Password for entry: ");
    if (!pw.ok()) return pw.error();
    item.Password = std::string(pw->Reveal());
  }
  Result<vault::Vault::PutResult> put = v->Put(id, item);
  vault::WipeString(item.Password);
  if (!put.ok()) return put.error();
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v);
  return Error();
}

Error showEntry(Io& io, const Args& args, const std::string& command) {
  FlagSet fs = showFlagSet(command);
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) {
    return Errorf("usage: ks %s NAME|ID [--show]", command);
  }
  const std::string& query = (*words)[0];
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<Entry> found = v->find(query, false);
  if (!found.ok() && command == "history") {
    // A deleted entry's history stays readable by its name.
    Result<Entry> gone = v->find(query, true);
    if (gone.ok()) found = std::move(gone);
  }
  if (!found.ok()) return found.error();
  const bool show = fs.on("show");
  if (command == "get") {
    printBlock(io, *found, show);
    return Error();
  }
  Result<std::vector<Entry>> history = v->History(found->ID);
  if (!history.ok()) return history.error();
  for (const Entry& e : *history) printBlock(io, e, show);
  return Error();
}

Error listEntries(Io& io, bool deleted) {
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<std::vector<Entry>> list = v->latest(deleted);
  if (!list.ok()) return list.error();
  for (const Entry& e : *list) {
    if (deleted) {
      io.out << Sprintf("%s  %-24s deleted at v%d\n", shortId(e.ID), e.Name, e.N);
    } else {
      io.out << Sprintf("%s  %-24s %s  v%d\n", shortId(e.ID), e.Name,
                        e.Username, e.N);
    }
  }
  return Error();
}

}  // namespace

Error cmdAdd(Io& io, const Args& args) { return putItem(io, args, "add"); }
Error cmdEdit(Io& io, const Args& args) { return putItem(io, args, "edit"); }
Error cmdGet(Io& io, const Args& args) { return showEntry(io, args, "get"); }
Error cmdHistory(Io& io, const Args& args) {
  return showEntry(io, args, "history");
}
Error cmdList(Io& io, const Args&) { return listEntries(io, false); }
Error cmdTrash(Io& io, const Args&) { return listEntries(io, true); }

Error cmdRm(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks rm NAME|ID");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  Result<Entry> found = v->find(args[0], false);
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
  if (!put.ok()) return put.error();
  io.out << Sprintf("%s v%d\n", put->id, put->n) << std::flush;
  autosync(io, *v);
  return Error();
}

Error cmdImport(Io& io, const Args& args) {
  if (args.size() != 1) return Errorf("usage: ks import FILE.csv");
  // Opened before the password is asked for, so a wrong path costs nothing.
  std::ifstream in(args[0], std::ios::binary);
  if (!in.is_open()) {
    return Errorf("open %s: %s", args[0], vault::ErrnoText(errno));
  }
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  vault::Vault::ImportCounts counts = v->ImportCSV(in);
  autosync(io, *v);
  if (counts.err) return Errorf("after %d imported: %w", counts.imported, counts.err);
  io.out << Sprintf("imported %d, skipped %d (duplicates or empty rows)\n"
                    "The CSV holds plaintext passwords: delete it.\n",
                    counts.imported, counts.skipped);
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
