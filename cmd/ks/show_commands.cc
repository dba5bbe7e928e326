// The commands that show entries: get, history, list, trash and find, each
// as text or, with --json, as the records the tool server returns.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::Sprintf;

void printBlock(Io& io, const Entry& e, bool show) {
  std::string pass = show ? shown(io, e.Password) : "(hidden, use --show)";
  std::string text = Sprintf(
      "v%d %s\n  name: %s\n  user: %s\n  url:  %s\n  pass: %s\n"
      "  notes: %s\n",
      e.N, e.At.FormatSeconds(), shown(io, e.Name), shown(io, e.Username),
      shown(io, e.URL), pass, shown(io, e.Notes));
  io.out << text;
  vault::WipeString(pass);
  vault::WipeString(text);
}

// The JSON of entries as get_entry returns them; the secrets only when
// shown.
void printEntriesJson(Io& io, std::vector<Entry> entries, bool show,
                      bool list) {
  if (!show) {
    for (Entry& e : entries) {
      vault::WipeString(e.Password);
      vault::WipeString(e.TOTP);
    }
  }
  std::string text = list ? vault::ToJson(entries) : vault::ToJson(entries[0]);
  io.out << text << "\n";
  vault::WipeString(text);
}

void printSummaries(Io& io, const std::vector<Entry>& entries) {
  vault::json::Writer w = vault::json::Writer::Compact();
  vault::WriteSummaries(w, entries);
  io.out << w.Take() << "\n";
}

void printList(Io& io, const std::vector<Entry>& entries, bool deleted) {
  for (const Entry& e : entries) {
    if (deleted) {
      io.out << Sprintf("%s  %-24s deleted at v%d\n", shortId(e.ID),
                        shown(io, e.Name), e.N);
    } else {
      io.out << Sprintf("%s  %-24s %s  v%d\n", shortId(e.ID),
                        shown(io, e.Name), shown(io, e.Username), e.N);
    }
  }
}

// list and trash take no flags: a --json word asks for JSON and every other
// word is ignored, as before.
bool wantsJson(const Args& args) {
  for (const std::string& a : args) {
    if (a == "--json" || a == "-json") return true;
  }
  return false;
}

Error listEntries(Io& io, bool deleted, const Args& args) {
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<std::vector<Entry>> list = v->summaries(deleted);
  if (!list.ok()) return list.error();
  if (wantsJson(args)) {
    printSummaries(io, *list);
  } else {
    printList(io, *list, deleted);
  }
  return Error();
}

Error printField(Io& io, const Entry& e, const std::string& name) {
  Result<EntryField> f = parseField(name);
  if (!f.ok()) return f.error();
  Result<vault::SecretBytes> value = fieldValue(e, *f);
  if (!value.ok()) return value.error();
  std::string text = shown(io, value->Reveal());
  io.out << text << "\n";
  vault::WipeString(text);
  return Error();
}

// get's output: one field, the JSON record, or the text block.
Error printEntry(Io& io, const Entry& e, const std::string& field, bool json,
                 bool show) {
  if (!field.empty()) return printField(io, e, field);
  if (json) {
    printEntriesJson(io, {e}, show, false);
  } else {
    printBlock(io, e, show);
  }
  return Error();
}

Error printHistory(Io& io, const vault::Vault& v, const Entry& e, bool json,
                   bool show) {
  Result<std::vector<Entry>> history = v.History(e.ID);
  if (!history.ok()) return history.error();
  if (json) {
    printEntriesJson(io, std::move(*history), show, true);
  } else {
    for (const Entry& version : *history) printBlock(io, version, show);
  }
  return Error();
}

Error showEntry(Io& io, const Args& args, const std::string& command) {
  FlagSet fs(command);
  fs.Bool("show", false, "print passwords");
  fs.Bool("json", false, "print JSON records");
  if (command == "get") {
    fs.Text("field", "",
            "print only this field: password, user, url, notes or otp");
  }
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) {
    return Errorf("usage: ks %s NAME|ID [--show]", command);
  }
  const std::string field = command == "get" ? fs.text("field") : "";
  const bool json = fs.on("json");
  if (!field.empty() && json) {
    return Errorf("--field and --json exclude each other");
  }
  // Checked before any prompt.
  if (Result<EntryField> f = parseField(field); !field.empty() && !f.ok()) {
    return f.error();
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
  if (!found.ok()) return withCandidates(*v, query, false, found.error());
  if (command == "get") {
    return printEntry(io, *found, field, json, fs.on("show"));
  }
  return printHistory(io, *v, *found, json, fs.on("show"));
}

}  // namespace

Error cmdGet(Io& io, const Args& args) { return showEntry(io, args, "get"); }
Error cmdHistory(Io& io, const Args& args) {
  return showEntry(io, args, "history");
}
Error cmdList(Io& io, const Args& args) { return listEntries(io, false, args); }
Error cmdTrash(Io& io, const Args& args) { return listEntries(io, true, args); }

Error cmdFind(Io& io, const Args& args) {
  FlagSet fs("find");
  fs.Bool("json", false, "print JSON records");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  if (words->size() != 1) return Errorf("usage: ks find QUERY [--json]");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<std::vector<Entry>> matching = v->search((*words)[0]);
  if (!matching.ok()) return matching.error();
  const std::vector<Entry>& found = *matching;
  if (fs.on("json")) {
    printSummaries(io, found);
  } else {
    printList(io, found, false);
  }
  return Error();
}

}  // namespace ks
