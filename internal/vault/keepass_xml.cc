#include "internal/vault/keepass_xml.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/secret.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/tags.h"
#include "internal/vault/xml_reader.h"
#include "internal/vault/xml_writer.h"

namespace vault {
namespace {

// The keys KeePass gives the fixed members of an entry, and KeePassXC the
// one-time secret.
constexpr std::string_view kTitle = "Title";
constexpr std::string_view kUserName = "UserName";
constexpr std::string_view kPassword = "Password";
constexpr std::string_view kURL = "URL";
constexpr std::string_view kNotes = "Notes";
constexpr std::string_view kOtp = "otp";

// ---- Reading ----

bool isTrue(const std::string* attr) {
  return attr != nullptr && (*attr == "True" || *attr == "true");
}

void addTagList(std::string_view list, std::vector<std::string>& tags) {
  while (!list.empty()) {
    const size_t sep = list.find_first_of(",;");
    AddTag(tags, list.substr(0, sep));
    list = sep == std::string_view::npos ? std::string_view()
                                         : list.substr(sep + 1);
  }
}

// One <Entry> (or one of its history) as a revision.
ImportedEntry::Revision readEntry(const XmlElement& e, std::string_view group,
                                  bool& attachments, bool& innerStream) {
  ImportedEntry::Revision rev;
  Item& item = rev.item;
  AddTag(item.Tags, group);
  for (const XmlElement& c : e.children) {
    if (c.name == "Tags") {
      addTagList(c.text, item.Tags);
    } else if (c.name == "Binary") {
      attachments = true;
    } else if (c.name == "Times") {
      const XmlElement* t = c.child("LastModificationTime");
      if (t == nullptr) continue;
      if (Result<Time> at = Time::Parse(t->text); at.ok()) rev.at = *at;
    } else if (c.name == "String") {
      const XmlElement* key = c.child("Key");
      const XmlElement* value = c.child("Value");
      if (key == nullptr || value == nullptr) continue;
      if (isTrue(value->attribute("Protected"))) {
        innerStream = true;
        continue;
      }
      const std::string& k = key->text;
      const std::string& v = value->text;
      if (k == kTitle) {
        item.Name = v;
      } else if (k == kUserName) {
        item.Username = v;
      } else if (k == kPassword) {
        item.Password.assign(v);
      } else if (k == kURL) {
        item.URL = v;
      } else if (k == kNotes) {
        item.Notes.assign(v);
      } else if (k == kOtp) {
        item.TOTP.assign(v);
      } else {
        item.Fields.push_back(
            {k, SecretString(v), isTrue(value->attribute("ProtectInMemory"))});
      }
    }
  }
  return rev;
}

ImportedEntry readEntryWithHistory(const XmlElement& e, std::string_view group,
                                   std::vector<LeftOut>& leftOut) {
  bool attachments = false;
  bool innerStream = false;
  ImportedEntry out;
  if (const XmlElement* history = e.child("History")) {
    out.revisions.reserve(history->children.size() + 1);
    for (const XmlElement& h : history->children) {
      if (h.name != "Entry") continue;
      out.revisions.push_back(readEntry(h, group, attachments, innerStream));
    }
  }
  out.revisions.push_back(readEntry(e, group, attachments, innerStream));
  if (attachments) countLeftOut(leftOut, "attachments");
  if (innerStream) {
    countLeftOut(leftOut, "values protected by a database's inner stream");
  }
  return out;
}

// The id of the recycle bin group; empty when there is none.
std::string recycleBin(const XmlElement& file) {
  const XmlElement* meta = file.child("Meta");
  if (meta == nullptr) return "";
  const XmlElement* enabled = meta->child("RecycleBinEnabled");
  if (enabled != nullptr && enabled->text == "False") return "";
  const XmlElement* id = meta->child("RecycleBinUUID");
  if (id == nullptr || id->text.empty() ||
      id->text == "AAAAAAAAAAAAAAAAAAAAAA==") {
    return "";
  }
  return id->text;
}

Result<ParsedExport> readFile(const XmlElement& file) {
  if (file.name != "KeePassFile") return Errorf("not a KeePass XML file");
  const XmlElement* root = file.child("Root");
  const XmlElement* top = root == nullptr ? nullptr : root->child("Group");
  if (top == nullptr) return Errorf("not a KeePass XML file: no root group");
  const std::string bin = recycleBin(file);
  ParsedExport out;
  // Groups in document order, without recursion: the reader bounds the
  // depth, but the walk need not rely on that.
  std::vector<std::pair<const XmlElement*, std::string>> todo = {{top, ""}};
  while (!todo.empty()) {
    auto [group, path] = std::move(todo.back());
    todo.pop_back();
    std::vector<std::pair<const XmlElement*, std::string>> subgroups;
    for (const XmlElement& c : group->children) {
      if (c.name == "Entry") {
        out.entries.push_back(readEntryWithHistory(c, path, out.leftOut));
      } else if (c.name == "Group") {
        const XmlElement* uuid = c.child("UUID");
        if (!bin.empty() && uuid != nullptr && uuid->text == bin) continue;
        const XmlElement* name = c.child("Name");
        const std::string n = name == nullptr ? "" : name->text;
        subgroups.emplace_back(&c, path.empty() ? n : path + "/" + n);
      }
    }
    // Last pushed is first taken: reversed, subgroups keep their order.
    std::move(subgroups.rbegin(), subgroups.rend(), std::back_inserter(todo));
  }
  return out;
}

// ---- Writing ----

// A stable id per entry and per group, so that a second export of the same
// vault names the same KeePass entries and a merge in KeePassXC matches
// them up.
std::string uuidFor(std::string_view kind, std::string_view key) {
  std::string seed = "kestrava ";
  seed.append(kind).append(1, ' ').append(key);
  return Base64Encode(Sha256(seed).substr(0, 16));
}

std::string keepassTime(const Time& t) {
  return Time::FromUnix(t.UnixSeconds(), 0).FormatSeconds();
}

// What writing one document counts, per entry.
struct entryCounts {
  bool renamed = false;
  bool splitTags = false;
  bool deletions = false;
  size_t replaced = 0;
};

class docWriter {
 public:
  explicit docWriter(SecretString& out) : out_(out) {}

  void open(int depth, std::string_view tag) {
    indent(depth);
    append({"<", tag, ">\n"});
  }
  void close(int depth, std::string_view tag) {
    indent(depth);
    append({"</", tag, ">\n"});
  }
  void leaf(int depth, std::string_view tag, std::string_view text) {
    indent(depth);
    append({"<", tag, ">"});
    replaced_ += AppendXmlEscaped(out_, text, XmlPlace::kText);
    append({"</", tag, ">\n"});
  }
  void string(int depth, std::string_view key, std::string_view value,
              bool protect) {
    open(depth, "String");
    leaf(depth + 1, "Key", key);
    indent(depth + 1);
    out_.append(protect ? "<Value ProtectInMemory=\"True\">" : "<Value>");
    replaced_ += AppendXmlEscaped(out_, value, XmlPlace::kText);
    out_.append("</Value>\n");
    close(depth, "String");
  }
  size_t takeReplaced() { return std::exchange(replaced_, 0); }

 private:
  void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }
  void append(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) out_.append(p);
  }
  SecretString& out_;
  size_t replaced_ = 0;
};

// Field names as KeePass keys: unique, and none of the fixed keys.
std::vector<std::string> keysFor(const std::vector<ItemField>& fields,
                                 bool& renamed) {
  std::set<std::string> taken = {std::string(kTitle),    std::string(kUserName),
                                 std::string(kPassword), std::string(kURL),
                                 std::string(kNotes),    std::string(kOtp)};
  std::vector<std::string> out;
  for (const ItemField& f : fields) {
    std::string key = f.Name;
    for (int n = 2; taken.contains(key); ++n) {
      key = f.Name + " (" + std::to_string(n) + ")";
      renamed = true;
    }
    taken.insert(key);
    out.push_back(std::move(key));
  }
  return out;
}

void writeStrings(docWriter& w, int depth, const Entry& e,
                  entryCounts& counts) {
  w.string(depth, kTitle, e.Name, false);
  w.string(depth, kUserName, e.Username, false);
  w.string(depth, kPassword, e.Password.Reveal(), true);
  w.string(depth, kURL, e.URL, false);
  w.string(depth, kNotes, e.Notes.Reveal(), false);
  if (!e.TOTP.empty()) w.string(depth, kOtp, e.TOTP.Reveal(), true);
  const std::vector<std::string> keys = keysFor(e.Fields, counts.renamed);
  for (size_t i = 0; i < e.Fields.size(); ++i) {
    w.string(depth, keys[i], e.Fields[i].Value.Reveal(), e.Fields[i].Hidden);
  }
}

void writeRevision(docWriter& w, int depth, const Entry& e, const Entry& first,
                   bool withHistory, const std::vector<Entry>& versions,
                   entryCounts& counts) {
  w.open(depth, "Entry");
  w.leaf(depth + 1, "UUID", uuidFor("entry", e.ID));
  if (e.Tags.size() > 1) {
    std::string list;
    for (size_t i = 1; i < e.Tags.size(); ++i) {
      if (e.Tags[i].find_first_of(",;") != std::string::npos) {
        counts.splitTags = true;
      }
      if (i > 1) list += ',';
      list += e.Tags[i];
    }
    w.leaf(depth + 1, "Tags", list);
  }
  w.open(depth + 1, "Times");
  w.leaf(depth + 2, "CreationTime", keepassTime(first.At));
  w.leaf(depth + 2, "LastModificationTime", keepassTime(e.At));
  w.close(depth + 1, "Times");
  writeStrings(w, depth + 1, e, counts);
  if (withHistory && versions.size() > 1) {
    w.open(depth + 1, "History");
    for (size_t i = 0; i + 1 < versions.size(); ++i) {
      if (versions[i].Deleted) {
        counts.deletions = true;
        continue;
      }
      writeRevision(w, depth + 2, versions[i], first, false, versions, counts);
    }
    w.close(depth + 1, "History");
  }
  w.close(depth, "Entry");
}

// Groups nest no deeper than this below the root; the rest of a tag with
// more steps stays whole in the deepest group's name, and reads back the
// same, since reading joins the names with '/' again.
constexpr int kMaxGroupDepth = 32;

// The group tree the first tags make, entries in the order given.
struct groupNode {
  std::string name;
  std::string path;  // the tag it stands for; empty for the root
  std::vector<std::unique_ptr<groupNode>> children;
  std::vector<const std::vector<Entry>*> entries;

  groupNode* child(std::string_view childName, bool underRoot) {
    for (auto& c : children) {
      if (c->name == childName) return c.get();
    }
    children.push_back(std::make_unique<groupNode>());
    groupNode* c = children.back().get();
    c->name = std::string(childName);
    c->path = underRoot ? c->name : path + "/" + c->name;
    return c;
  }
};

void placeEntry(groupNode& root, const std::vector<Entry>& versions) {
  groupNode* at = &root;
  const std::vector<std::string>& tags = versions.back().Tags;
  if (!tags.empty()) {
    std::string_view rest = tags.front();
    for (int depth = 1;; ++depth) {
      const size_t slash =
          depth == kMaxGroupDepth ? std::string_view::npos : rest.find('/');
      at = at->child(rest.substr(0, slash), at == &root);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  at->entries.push_back(&versions);
}

void flush(std::ostream& out, SecretString& buf) {
  out << buf.Reveal();
  buf.clear();
}

void writeGroup(std::ostream& out, SecretString& buf, const groupNode& g,
                bool isRoot, int depth, std::vector<LeftOut>& leftOut) {
  docWriter w(buf);
  w.open(depth, "Group");
  w.leaf(depth + 1, "UUID",
         isRoot ? uuidFor("root", "") : uuidFor("group", g.path));
  w.leaf(depth + 1, "Name", g.name);
  w.takeReplaced();  // a group name is a tag, counted with its entries
  for (const std::vector<Entry>* versions : g.entries) {
    entryCounts counts;
    writeRevision(w, depth + 1, versions->back(), versions->front(), true,
                  *versions, counts);
    counts.replaced = w.takeReplaced();
    if (counts.renamed) {
      countLeftOut(leftOut, "fields renamed (KeePass keys are unique)");
    }
    if (counts.splitTags) {
      countLeftOut(leftOut, "tags holding ',' or ';' (KeePass splits them)");
    }
    if (counts.deletions) countLeftOut(leftOut, "deletions in the history");
    if (counts.replaced > 0) {
      countLeftOut(leftOut, "characters XML cannot hold (written as U+FFFD)");
    }
    flush(out, buf);
  }
  for (const auto& c : g.children) {
    writeGroup(out, buf, *c, false, depth + 1, leftOut);
  }
  w.close(depth, "Group");
}

}  // namespace

Result<ParsedExport> ReadKeePassXml(std::string_view text) {
  Result<XmlElement> doc = ParseXml(text);
  if (!doc.ok()) return Errorf("reading KeePass XML: %w", doc.error());
  Result<ParsedExport> out = readFile(*doc);
  WipeXml(*doc);
  if (!out.ok()) return Errorf("reading KeePass XML: %w", out.error());
  return out;
}

void WriteKeePassXml(std::ostream& out,
                     const std::vector<std::vector<Entry>>& entries,
                     std::vector<LeftOut>& leftOut) {
  groupNode root;
  root.name = "Kestrava";
  for (const std::vector<Entry>& versions : entries) {
    if (!versions.empty()) placeEntry(root, versions);
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<KeePassFile>\n"
         "\t<Meta>\n"
         "\t\t<Generator>Kestrava</Generator>\n"
         "\t</Meta>\n"
         "\t<Root>\n";
  SecretString buf;
  writeGroup(out, buf, root, true, 2, leftOut);
  flush(out, buf);
  out << "\t</Root>\n</KeePassFile>\n";
}

}  // namespace vault
