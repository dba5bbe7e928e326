// The commands that show entries: get, history, list, trash and find, each
// as text or, with --json, as the records the tool server returns.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/base/unicode.h"
#include "internal/vault/search.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::SecretString;
using vault::Sprintf;

constexpr std::string_view kHidden = "(hidden, use --show)";

// What the fixed lines do not hold, each line only when there is something
// to show, so an entry without it prints as it always did. The one-time
// secret itself is never shown: otp gives its codes.
void appendExtraLines(SecretString& text, const Io& io, const Entry& e,
                      bool show) {
  if (!e.TOTP.empty()) text.append("  totp: (set)\n");
  if (!e.Fields.empty()) {
    text.append("  fields:\n");
    for (const vault::ItemField& f : e.Fields) {
      text.append("    ");
      text.append(shown(io, f.Name));
      text.append(": ");
      if (f.Hidden && !show) {
        text.append(kHidden);
      } else {
        appendShown(text, io, f.Value.Reveal());
      }
      text.push_back('\n');
    }
  }
  if (!e.Tags.empty()) {
    std::string tags;
    for (const std::string& t : e.Tags) {
      tags += tags.empty() ? "" : ", ";
      tags += shown(io, t);
    }
    text.append("  tags: " + tags + "\n");
  }
}

// The formatter builds only what is no secret; the password, the notes and
// the further fields are added in a buffer that wipes itself.
void printBlock(Io& io, const Entry& e, bool show) {
  const std::string concurrent =
      e.ConcurrentWith != 0
          ? Sprintf("  (concurrent with v%d)", e.ConcurrentWith)
          : "";
  const std::string head =
      Sprintf("v%d %s%s\n  name: %s\n  user: %s\n  url:  %s\n  pass: ", e.N,
              e.At.FormatSeconds(), concurrent, shown(io, e.Name),
              shown(io, e.Username), shown(io, e.URL));
  constexpr std::string_view kNotes = "\n  notes: ";
  size_t room = head.size() + std::max(e.Password.size(), kHidden.size()) +
                kNotes.size() + e.Notes.size() + 1;
  for (const vault::ItemField& f : e.Fields) {
    room += f.Name.size() + std::max(f.Value.size(), kHidden.size()) + 8;
  }
  SecretString block = SecretString::WithCapacity(room + 64);
  block.append(head);
  if (show) {
    appendShown(block, io, e.Password.Reveal());
  } else {
    block.append(kHidden);
  }
  block.append(kNotes);
  appendShown(block, io, e.Notes.Reveal());
  block.push_back('\n');
  appendExtraLines(block, io, e, show);
  io.out << block.Reveal() << SshKeyLines(e);
}

// The JSON of entries as get_entry returns them; the secrets only when
// shown.
void printEntriesJson(Io& io, std::vector<Entry> entries, bool show,
                      bool list) {
  if (!show) {
    for (Entry& e : entries) {
      e.Password = SecretString();
      e.TOTP = SecretString();
      for (vault::ItemField& f : e.Fields) {
        if (f.Hidden) f.Value = SecretString();
      }
    }
  }
  SecretString text = list ? vault::ToJson(entries) : vault::ToJson(entries[0]);
  text.push_back('\n');
  io.out << text.Reveal();
}

void printSummaries(Io& io, const std::vector<Entry>& entries) {
  vault::json::Writer w = vault::json::Writer::Compact();
  vault::WriteSummaries(w, entries);
  io.out << w.Take() << "\n";
}

// s padded on the right to width runes, as Sprintf's %-Ns pads it.
void appendPadded(std::string& out, std::string_view s, size_t width) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); i += vault::DecodeRune(s, i).width) {
    ++runes;
  }
  out += s;
  if (runes < width) out.append(width - runes, ' ');
}

Error printList(Io& io, const vault::Vault& v,
                const std::vector<Entry>& entries, bool deleted) {
  Result<std::vector<std::string>> ids = shownIds(v, entries);
  if (!ids.ok()) return ids.error();
  // The lines of "%s  %-24s %s  v%d" (or "%s  %-24s deleted at v%d"), made
  // in one text and written at once: a big vault lists thousands.
  std::string lines;
  lines.reserve(entries.size() * 64);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    lines += (*ids)[i];
    lines += "  ";
    appendPadded(lines, shown(io, e.Name), 24);
    if (deleted) {
      lines += " deleted at v";
    } else {
      lines += ' ';
      lines += shown(io, e.Username);
      lines += "  v";
    }
    lines += std::to_string(e.N);
    lines += '\n';
  }
  io.out << lines;
  return Error();
}

// list and trash take no flag set: a --json word asks for JSON, list's
// --tag T (or --tag=T) keeps the entries with that tag, and every other
// word is ignored, as before.
struct listWords {
  bool json = false;
  std::optional<std::string> tag;
};

Result<listWords> readListWords(const Args& args, bool deleted) {
  listWords w;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "-json") w.json = true;
    if (deleted) continue;
    if (a == "--tag" || a == "-tag") {
      if (i + 1 == args.size()) return Errorf("usage: ks list [--tag T]");
      w.tag = args[++i];
    } else if (a.starts_with("--tag=") || a.starts_with("-tag=")) {
      w.tag = a.substr(a.find('=') + 1);
    }
  }
  return w;
}

// Tags are not among what listings are made from (summaries); only a
// listing by tag pays for decrypting every entry.
Result<std::vector<Entry>> listed(const vault::Vault& v, bool deleted,
                                  const std::optional<std::string>& tag) {
  if (!tag) return v.summaries(deleted);
  Result<std::vector<Entry>> live = v.latest(deleted);
  if (!live.ok()) return live.error();
  return vault::TaggedEntries(std::move(*live), *tag);
}

Error listEntries(Io& io, bool deleted, const Args& args) {
  Result<listWords> words = readListWords(args, deleted);
  if (!words.ok()) return words.error();
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  Result<std::vector<Entry>> list = listed(*v, deleted, words->tag);
  if (!list.ok()) return list.error();
  if (words->json) {
    printSummaries(io, *list);
    return Error();
  }
  return printList(io, *v, *list, deleted);
}

// get's own fields beside parseField's: those of an entry's SSH key.
bool isSshField(std::string_view name) {
  return name == "public-key" || name == "private-key";
}

// The private key is a key file's text, line end included, and is printed
// as it is, so that it can go straight into a file for ssh.
Error printSshField(Io& io, const Entry& e, const std::string& name,
                    bool show) {
  if (name == "private-key" && !show) {
    return Errorf("the private key is printed only with --show");
  }
  Result<SecretString> value = SshKeyField(e, name);
  if (!value.ok()) return value.error();
  SecretString text = SecretString::WithCapacity(value->size() + 1);
  appendShown(text, io, value->Reveal());
  if (name == "public-key") text.push_back('\n');
  io.out << text.Reveal() << std::flush;
  return Error();
}

Error printField(Io& io, const Entry& e, const std::string& name) {
  Result<EntryField> f = parseField(name);
  if (!f.ok()) return f.error();
  Result<SecretString> value = fieldValue(io, e, *f);
  if (!value.ok()) return value.error();
  SecretString line = SecretString::WithCapacity(value->size() + 1);
  appendShown(line, io, value->Reveal());
  line.push_back('\n');
  io.out << line.Reveal();
  return Error();
}

// get's output: one field, the JSON record, or the text block.
Error printEntry(Io& io, Entry e, const std::string& field, bool json,
                 bool show) {
  if (isSshField(field)) return printSshField(io, e, field, show);
  if (!field.empty()) return printField(io, e, field);
  if (json) {
    std::vector<Entry> one;
    one.push_back(std::move(e));
    printEntriesJson(io, std::move(one), show, false);
  } else {
    printBlock(io, e, show);
  }
  return Error();
}

// A sync that found a local edit and another device's version of the same
// number kept both, the edit moved above and marked with the number it
// lost; the other one of the pair gets the edit's number here, so that
// both show which version they stand beside.
void pairConcurrent(std::vector<Entry>& history) {
  for (const Entry& moved : history) {
    if (moved.ConcurrentWith == 0) continue;
    for (Entry& other : history) {
      if (other.N == moved.ConcurrentWith && other.ConcurrentWith == 0) {
        other.ConcurrentWith = moved.N;
      }
    }
  }
}

Error printHistory(Io& io, const vault::Vault& v, const Entry& e, bool json,
                   bool show) {
  Result<std::vector<Entry>> history = v.History(e.ID);
  if (!history.ok()) return history.error();
  pairConcurrent(*history);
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
            "print only this field: password, user, url, notes, otp, "
            "public-key or private-key (with --show)");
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
  if (Result<EntryField> f = parseField(field);
      !field.empty() && !isSshField(field) && !f.ok()) {
    return f.error();
  }
  const std::string& query = (*words)[0];
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeRead);
  Result<Entry> found = v->find(query, false);
  if (!found.ok() && command == "history") {
    // A deleted entry's history stays readable by its name.
    Result<Entry> gone = v->find(query, true);
    if (gone.ok()) found = std::move(gone);
  }
  if (!found.ok()) return withCandidates(*v, query, false, found.error());
  if (command == "get") {
    // Only the history shows which versions stand side by side.
    found->ConcurrentWith = 0;
    return printEntry(io, std::move(*found), field, json, fs.on("show"));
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
  autosync(io, *v, SyncPoint::kBeforeRead);
  // Tags match too; the name cache knows them, so only the entries found
  // are made.
  Result<std::vector<Entry>> matching =
      v->search((*words)[0], vault::Vault::SearchOf::kNewest);
  if (!matching.ok()) return matching.error();
  const std::vector<Entry>& found = *matching;
  if (fs.on("json")) {
    printSummaries(io, found);
    return Error();
  }
  return printList(io, *v, found, false);
}

}  // namespace ks
