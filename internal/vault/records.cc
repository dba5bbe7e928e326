#include "internal/vault/records.h"

#include <utility>

namespace vault {
namespace {

using json::Bind;
using json::BindBytes;
using json::Field;
using json::Value;

enum class SshMember { kWritten, kLeftOut };

void writeItemMembers(json::Writer& w, const Item& v,
                      SshMember ssh = SshMember::kWritten) {
  w.Key("name");
  w.String(v.Name);
  // Every other member is left out when empty, so a deletion marker holding
  // only a name stays small.
  if (!v.Username.empty()) w.Key("username"), w.String(v.Username);
  if (!v.Password.empty()) w.Key("password"), w.String(v.Password.Reveal());
  if (!v.URL.empty()) w.Key("url"), w.String(v.URL);
  if (!v.Notes.empty()) w.Key("notes"), w.String(v.Notes.Reveal());
  if (v.Deleted) w.Key("deleted"), w.Bool(true);
  if (!v.TOTP.empty()) w.Key("totp"), w.String(v.TOTP.Reveal());
  if (!v.Fields.empty()) {
    w.Key("fields");
    w.BeginArray();
    for (const ItemField& f : v.Fields) {
      w.BeginObject();
      w.Key("name");
      w.String(f.Name);
      w.Key("value");
      w.String(f.Value.Reveal());
      w.Key("hidden");
      w.Bool(f.Hidden);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!v.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string& t : v.Tags) w.String(t);
    w.EndArray();
  }
  if (ssh == SshMember::kLeftOut || v.SSH.PrivateKey.empty()) return;
  w.Key("ssh");
  w.BeginObject();
  w.Key("privateKey");
  w.String(v.SSH.PrivateKey.Reveal());
  if (v.SSH.Confirm) w.Key("confirm"), w.Bool(true);
  w.EndObject();
}

}  // namespace

Item Item::Clone() const {
  Item c;
  c.Name = Name;
  c.Username = Username;
  c.Password = Password.Clone();
  c.URL = URL;
  c.Notes = Notes.Clone();
  c.Deleted = Deleted;
  c.TOTP = TOTP.Clone();
  c.Fields.reserve(Fields.size());
  for (const ItemField& f : Fields) c.Fields.push_back(f.Clone());
  c.Tags = Tags;
  c.SSH = SSH.Clone();
  return c;
}

Entry Entry::Clone() const {
  Entry c;
  static_cast<Item&>(c) = Item::Clone();
  c.ID = ID;
  c.N = N;
  c.At = At;
  return c;
}

namespace {

// An upper bound of the JSON of item: escaping writes at most 6 bytes per
// input byte (\u00XX), plus the member names, punctuation and numbers.
size_t jsonBound(const Item& item) {
  size_t text = item.Name.size() + item.Username.size() + item.Password.size() +
                item.URL.size() + item.Notes.size() + item.TOTP.size() +
                item.SSH.PrivateKey.size();
  size_t members = 0;
  for (const ItemField& f : item.Fields) {
    text += f.Name.size() + f.Value.size();
    members += 40;  // {"name":"","value":"","hidden":false},
  }
  for (const std::string& t : item.Tags) {
    text += t.size();
    members += 3;
  }
  return 6 * text + members + 256;
}

template <typename T>
SecretString sizedJson(const T& v, size_t bound) {
  json::SecretWriter w = json::SecretWriter::Compact(bound);
  WriteJson(w, v);
  return w.Take();
}

}  // namespace

SecretString ToJson(const Item& v) { return sizedJson(v, jsonBound(v)); }
SecretString ToJson(const Entry& v) {
  return sizedJson(v, jsonBound(v) + 6 * v.ID.size());
}
SecretString ToJson(const std::vector<Entry>& v) {
  size_t bound = 2;
  for (const Entry& e : v) bound += jsonBound(e) + 6 * e.ID.size() + 1;
  return sizedJson(v, bound);
}

void WipeItem(Item& item) { item = Item(); }

static Error decodeInto(const Value& v, Item& out);
static Error decodeInto(const Value& v, Version& out);
static Error decodeInto(const Value& v, KDF& out);
static Error decodeInto(const Value& v, Header& out);
static Error decodeInto(const Value& v, file& out);
static Error decodeInto(const Value& v, loginResp& out);

void WriteJson(json::Writer& w, const Item& v) {
  w.BeginObject();
  writeItemMembers(w, v);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Version& v) {
  w.BeginObject();
  w.Key("entryId");
  w.String(v.EntryID);
  w.Key("n");
  w.Int(v.N);
  w.Key("blob");
  if (std::optional<std::string_view> text = v.Blob.text()) {
    w.Base64Text(*text);
  } else if (v.Blob) {
    w.Base64(*v.Blob);
  } else {
    w.Null();
  }
  w.Key("createdAt");
  w.TimeValue(v.CreatedAt);
  // Marked omit-when-empty, but a time is never empty: always written.
  w.Key("serverTime");
  w.TimeValue(v.ServerTime);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Entry& v) {
  w.BeginObject();
  w.Key("ID");
  w.String(v.ID);
  w.Key("N");
  w.Int(v.N);
  w.Key("At");
  w.TimeValue(v.At);
  writeItemMembers(w, v, SshMember::kLeftOut);
  w.EndObject();
}

void WriteJson(json::Writer& w, const std::vector<Entry>& v) {
  w.BeginArray();
  for (const Entry& e : v) WriteJson(w, e);
  w.EndArray();
}

void WriteSummaries(json::Writer& w, const std::vector<Entry>& entries) {
  w.BeginArray();
  for (const Entry& e : entries) {
    w.BeginObject();
    w.Key("id");
    w.String(e.ID);
    w.Key("name");
    w.String(e.Name);
    w.Key("url");
    w.String(e.URL);
    w.Key("username");
    w.String(e.Username);
    w.Key("version");
    w.Int(e.N);
    w.EndObject();
  }
  w.EndArray();
}

void WriteJson(json::Writer& w, const KDF& v) {
  w.BeginObject();
  w.Key("salt");
  w.Bytes(v.Salt);
  w.Key("time");
  w.Uint(v.Time);
  w.Key("memKiB");
  w.Uint(v.MemKiB);
  w.Key("threads");
  w.Int(v.Threads);
  w.EndObject();
}

void WriteJson(json::Writer& w, const Header& v) {
  w.BeginObject();
  w.Key("email");
  w.String(v.Email);
  w.Key("kdf");
  WriteJson(w, v.KDF);
  w.Key("wrappedKey");
  w.Bytes(v.WrappedKey);
  w.EndObject();
}

void WriteJson(json::Writer& w, const file& v) {
  WriteVaultFile(w, v, [](json::Writer& out, size_t, const Version& ver) {
    WriteJson(out, ver);
  });
}

void WriteVaultFile(json::Writer& w, const file& v,
                    const std::function<void(json::Writer&, size_t,
                                             const Version&)>& writeVersion) {
  w.BeginObject();
  w.Key("header");
  WriteJson(w, v.Header);
  if (!v.Server.empty()) w.Key("server"), w.String(v.Server);
  w.Key("cursor");
  w.TimeValue(v.Cursor);
  w.Key("versions");
  if (!v.Versions) {
    w.Null();
  } else {
    w.BeginArray();
    for (size_t i = 0; i < v.Versions->size(); ++i) {
      writeVersion(w, i, (*v.Versions)[i]);
    }
    w.EndArray();
  }
  w.EndObject();
}

static Error decodeInto(const Value& v, ItemField& out) {
  return json::DecodeObject(v,
                            {Bind("name", out.Name), Bind("value", out.Value),
                             Bind("hidden", out.Hidden)});
}

namespace {

// A list member of an item: null leaves it empty, as an absent one does.
template <typename T>
Field bindList(std::string_view key, std::vector<T>& out,
               std::function<Error(const Value&, T&)> decodeOne) {
  return Field{key, [&out, decodeOne](const Value& m) {
                 std::optional<std::vector<T>> list;
                 Error err = json::DecodeList<T>(m, list, decodeOne);
                 if (err) return err;
                 out = list ? std::move(*list) : std::vector<T>{};
                 return Error();
               }};
}

}  // namespace

static Error decodeInto(const Value& v, Item& out) {
  return json::DecodeObject(
      v, {Bind("name", out.Name), Bind("username", out.Username),
          Bind("password", out.Password), Bind("url", out.URL),
          Bind("notes", out.Notes), Bind("deleted", out.Deleted),
          Bind("totp", out.TOTP),
          bindList<ItemField>(
              "fields", out.Fields,
              [](const Value& m, ItemField& f) { return decodeInto(m, f); }),
          bindList<std::string>("tags", out.Tags,
                                [](const Value& m, std::string& t) {
                                  return json::Decode(m, t);
                                }),
          Field{"ssh", [&out](const Value& m) {
                  return json::DecodeObject(
                      m, {Bind("privateKey", out.SSH.PrivateKey),
                          Bind("confirm", out.SSH.Confirm)});
                }}});
}

static Error decodeInto(const Value& v, Version& out) {
  return json::DecodeObject(
      v, {Bind("entryId", out.EntryID), Bind("n", out.N),
          Field{"blob",
                [&out](const Value& m) {
                  std::optional<std::string> blob;
                  // Failing leaves an earlier duplicate's value, as
                  // binding does.
                  Error err = json::DecodeBytes(m, blob);
                  if (!err) out.Blob = std::move(blob);
                  return err;
                }},
          Bind("createdAt", out.CreatedAt),
          Bind("serverTime", out.ServerTime)});
}

static Error decodeInto(const Value& v, KDF& out) {
  return json::DecodeObject(
      v, {BindBytes("salt", out.Salt), Bind("time", out.Time),
          Bind("memKiB", out.MemKiB), Bind("threads", out.Threads)});
}

static Error decodeInto(const Value& v, Header& out) {
  return json::DecodeObject(
      v, {Bind("email", out.Email),
          Field{"kdf", [&out](const Value& m) { return decodeInto(m, out.KDF); }},
          BindBytes("wrappedKey", out.WrappedKey)});
}

Error ReadJson(const Value& v, std::vector<Version>& out) {
  std::optional<std::vector<Version>> list;
  Error err = json::DecodeList<Version>(
      v, list, [](const Value& m, Version& ver) { return decodeInto(m, ver); });
  out = list ? std::move(*list) : std::vector<Version>{};
  return err;
}

// Shared by the whole-tree read and the streaming read of a vault file, so
// both bind every member name alike.
static std::vector<Field> fileFields(file& out) {
  return {Field{"header",
                [&out](const Value& m) { return decodeInto(m, out.Header); }},
          Bind("server", out.Server), Bind("cursor", out.Cursor),
          Field{"versions", [&out](const Value& m) {
                  return json::DecodeList<Version>(
                      m, out.Versions, [](const Value& e, Version& ver) {
                        return decodeInto(e, ver);
                      });
                }}};
}

static Error decodeInto(const Value& v, file& out) {
  return json::DecodeObject(v, fileFields(out));
}

static Error decodeInto(const Value& v, loginResp& out) {
  return json::DecodeObject(
      v, {Bind("token", out.Token),
          Field{"header",
                [&out](const Value& m) { return decodeInto(m, out.Header); }},
          // An offer the client cannot read is no offer: a server that
          // says something odd here still gets one push per version.
          Field{"pushBatch", [&out](const Value& m) {
                  int64_t n = 0;
                  if (!json::Decode(m, n) && n > 0) out.PushBatch = n;
                  return Error();
                }}});
}

Error ReadJson(const Value& v, Item& out) {
  out = Item{};
  return decodeInto(v, out);
}

Error ReadJson(const Value& v, Version& out) {
  out = Version{};
  return decodeInto(v, out);
}

Error ReadJson(const Value& v, KDF& out) {
  out = KDF{};
  return decodeInto(v, out);
}

Error ReadJson(const Value& v, Header& out) {
  out = Header{};
  return decodeInto(v, out);
}

Error ReadJson(const Value& v, file& out) {
  out = file{};
  return decodeInto(v, out);
}

Error ReadJson(const Value& v, loginResp& out) {
  out = loginResp{};
  return decodeInto(v, out);
}

Error ReadVaultFile(std::string_view text, file& out) {
  out = file{};
  std::vector<Version> streamed;
  bool sawList = false;
  const std::vector<Field> fields = fileFields(out);
  json::ListStream stream{&fields, "versions",
                          [&] {
                            streamed.clear();
                            sawList = true;
                          },
                          [&](const Value& e) {
                            Version v;
                            Error err = decodeInto(e, v);
                            streamed.push_back(std::move(v));
                            return err;
                          }};
  Result<Value> tree = json::ParseStreamingList(text, stream);
  if (!tree.ok()) return tree.error();
  Error err = json::DecodeObject(*tree, fields);
  if (err) return err;
  // The tree holds an empty list where the streamed one was; a later null
  // member left the field absent instead.
  if (sawList && out.Versions) out.Versions = std::move(streamed);
  return Error();
}

}  // namespace vault
