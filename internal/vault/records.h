// The plain records of a vault and their JSON forms. Field order here is the
// member order on the wire and in the vault file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/lazy_blob.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/json/json.h"

namespace vault {

// A field of an item beyond the fixed ones: a name of the user's choosing
// and its value, shown masked wherever Hidden is set.
struct ItemField {
  std::string Name;
  // Any value may be a secret (a PIN, a recovery code), hidden or not: the
  // user marks it, the type cannot know.
  SecretString Value;
  bool Hidden = false;

  ItemField Clone() const { return {Name, Value.Clone(), Hidden}; }
};

// An SSH key pair kept in an entry: the private key as an unprotected
// OpenSSH key file (which holds the public key too), and whether the agent
// asks the user before each signature with it.
struct SshKey {
  SecretString PrivateKey;
  bool Confirm = false;

  SshKey Clone() const { return {PrivateKey.Clone(), Confirm}; }
};

// The plaintext of one revision of an entry, sealed as compact JSON. Its
// secrets wipe themselves; moving an item moves their buffers, and copies
// are made only by Clone().
struct Item {
  std::string Name;
  std::string Username;
  SecretString Password;
  std::string URL;
  SecretString Notes;
  bool Deleted = false;
  // A TOTP secret: an otpauth:// URI or a bare Base32 secret. Written only
  // when set, after every other member, so an item without one seals to
  // the same bytes as before the field existed.
  SecretString TOTP;
  // Written only when not empty, after the secret, for the same reason.
  // Fields keep the order they were given in; tags too, and no two tags are
  // equal under simple case folding (AddTag keeps it so).
  std::vector<ItemField> Fields;
  std::vector<std::string> Tags;
  // Written only when it holds a key, last, for the same reason. Left out of
  // the Entry form the programs print: the private key leaves the vault only
  // for the agent.
  SshKey SSH;

  Item Clone() const;
};

// One sealed revision of one entry, as stored and as exchanged with the
// server. A zero ServerTime means the server has not acknowledged it.
struct Version {
  std::string EntryID;
  int64_t N = 0;
  LazyBlob Blob;
  Time CreatedAt;
  Time ServerTime;
};

// Empties item at once rather than when it dies; its secrets are wiped.
void WipeItem(Item& item);

// A decrypted revision as handed to the programs. The item is embedded:
// its members follow ID, N and At directly in the JSON form.
struct Entry : Item {
  std::string ID;
  int64_t N = 0;
  Time At;

  Entry Clone() const;
};

// Key-derivation parameters of an account. Only the low 8 bits of Threads
// are used as Argon2id lanes.
struct KDF {
  std::optional<std::string> Salt;
  uint32_t Time = 0;
  uint32_t MemKiB = 0;
  int64_t Threads = 0;
};

// The account header: the same on every device and on the server.
struct Header {
  std::string Email;
  vault::KDF KDF;
  std::optional<std::string> WrappedKey;
};

// The whole vault document. Versions is nullopt until the first version
// exists (written as null), and an empty list stays [] once read as one.
struct file {
  vault::Header Header;
  std::string Server;
  vault::Time Cursor;
  std::optional<std::vector<Version>> Versions;
};

// The login reply of the server.
struct loginResp {
  SecretString Token;
  vault::Header Header;
  // How many versions the server takes in one batch push; 0 when it does
  // not offer batches (or announces a count that is not a positive integer).
  int64_t PushBatch = 0;
};

// JSON forms. Write* never fails; Read* fill a fresh record by the reading
// rules of the JSON facility and return its error.
void WriteJson(json::Writer& w, const Item& v);
void WriteJson(json::Writer& w, const Version& v);
void WriteJson(json::Writer& w, const Entry& v);
void WriteJson(json::Writer& w, const KDF& v);
void WriteJson(json::Writer& w, const Header& v);
void WriteJson(json::Writer& w, const file& v);
void WriteJson(json::Writer& w, const std::vector<Entry>& v);
// WriteJson of a vault document with each version written by writeVersion
// (given its index), so that a saver can copy what it knows the writer
// would write.
void WriteVaultFile(json::Writer& w, const file& v,
                    const std::function<void(json::Writer&, size_t,
                                             const Version&)>& writeVersion);
// A list of entry summaries, as listings show entries: objects with "id",
// "name", "url", "username" and "version" in that order, all always
// present; never the password, the notes or the one-time secret.
void WriteSummaries(json::Writer& w, const std::vector<Entry>& entries);

Error ReadJson(const json::Value& v, Item& out);
Error ReadJson(const json::Value& v, Version& out);
Error ReadJson(const json::Value& v, KDF& out);
Error ReadJson(const json::Value& v, Header& out);
Error ReadJson(const json::Value& v, file& out);
Error ReadJson(const json::Value& v, loginResp& out);
Error ReadJson(const json::Value& v, std::vector<Version>& out);

// Reads a whole vault document like FromJson, without holding the JSON
// tree of its version list: versions are bound one by one as they are read.
Error ReadVaultFile(std::string_view text, file& out);

// The compact JSON of decrypted items, in a buffer that is wiped and sized
// up front.
SecretString ToJson(const Item& v);
SecretString ToJson(const Entry& v);
SecretString ToJson(const std::vector<Entry>& v);

// Compact JSON of a record (or list).
template <typename T>
std::string ToJson(const T& v) {
  json::Writer w = json::Writer::Compact();
  WriteJson(w, v);
  return w.Take();
}

// Parses text and reads it into a fresh record.
template <typename T>
Error FromJson(std::string_view text, T& out) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return v.error();
  return ReadJson(*v, out);
}

}  // namespace vault
