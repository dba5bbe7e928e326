// ssh add, list and env: SSH key pairs kept in entries, which the agent
// serves to ssh; and what get shows of them.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/agent/agent_ssh.h"
#include "internal/port/disk_file.h"
#include "internal/ssh/key.h"
#include "internal/ssh/key_file.h"

namespace ks {
namespace {

using vault::Entry;
using vault::Errorf;
using vault::Sprintf;

constexpr std::string_view kSshUsage =
    "usage: ks ssh add NAME --generate|--import FILE [--confirm] | ks ssh "
    "list | ks ssh env";

// Shared by sshAdd and the help that cmdSsh prints, so that both know the same flags.
FlagSet addFlagSet() {
  FlagSet fs("ssh");
  fs.Bool("generate", false, "make a new Ed25519 key pair");
  fs.Text("import", "",
          "read the key pair of an OpenSSH or PEM private key file");
  fs.Bool("confirm", false,
          "ask through SSH_ASKPASS before each signature with the key");
  return fs;
}

// The longest label, ED25519, has seven letters, which is the width sshList gives the column. A
// longer one would push the fingerprints out of line.
std::string_view typeLabel(vault::ssh::KeyType type) {
  switch (type) {
    case vault::ssh::KeyType::kEd25519:
      return "ED25519";
    case vault::ssh::KeyType::kEcdsaP256:
      return "ECDSA";
    case vault::ssh::KeyType::kRsa:
      return "RSA";
  }
  // Reached only by a value outside the cases above; without it the function could end with no
  // return value, which is undefined.
  return "";
}

// The key pair --generate or --import gives, before the vault is opened: a
// file that is missing, unreadable or of the wrong passphrase stops here.
Result<vault::ssh::KeyPair> newKeyPair(Io& io, const FlagSet& fs,
                                       const std::string& name) {
  if (fs.on("generate")) return vault::ssh::GenerateEd25519(name);
  const std::string& file = fs.text("import");
  Result<vault::FileContent> text = vault::ReadWhole(file);
  if (!text.ok()) return text.error();
  if (text->bytes.view().size() > vault::ssh::kMaxKeyFileSize) {
    return Errorf("%s is too large for a key file", file);
  }
  // The passphrase is passed as a callback, so asking is left to the reader of the key file. The
  // lambda holds io and file by reference, and both outlive this call.
  Result<vault::ssh::KeyPair> pair = vault::ssh::ReadPrivateKeyFile(
      text->bytes.view(), [&io, &file]() -> Result<vault::SecretBytes> {
        Result<vault::SecretString> typed =
            prompt(io, "Passphrase for " + file + ": ");
        if (!typed.ok()) return typed.error();
        return vault::SecretBytes(typed->Reveal());
      });
  if (!pair.ok()) return Errorf("%s: %w", file, pair.error());
  // The comment ends the public key line, so a key file without one takes the entry's name, as a
  // generated key does.
  if (pair->Comment.empty()) pair->Comment = name;
  return pair;
}

// The item the key goes into: the live entry NAME names, which must hold
// no key yet, or a new one called NAME; and its id (empty when new).
Result<std::pair<vault::Item, std::string>> itemFor(const vault::Vault& v,
                                                    const std::string& name) {
  // Asked before findEntry because a name that matches nothing is no error here: it means a new
  // entry. The empty id returned with it tells Put so.
  Result<std::vector<Entry>> matching = v.matches(name, false);
  if (!matching.ok()) return matching.error();
  if (matching->empty()) {
    vault::Item item;
    item.Name = name;
    return std::make_pair(std::move(item), std::string());
  }
  Result<Entry> found = findEntry(v, name, false);
  if (!found.ok()) return found.error();
  if (!found->SSH.PrivateKey.empty()) {
    return Errorf("%q holds an SSH key already", found->Name);
  }
  // The id is moved out first, since the next statement moves the rest of the same object and
  // keeps only its Item part. That part carries the password, notes and other fields into the new
  // version, so adding a key does not drop them.
  std::string id = std::move(found->ID);
  return std::make_pair(static_cast<vault::Item&&>(std::move(*found)),
                        std::move(id));
}

// Makes or reads the key pair, finds the entry for it, stores it as a new version and prints the
// id, version and public key line. The vault is opened only once the pair is at hand.
Error sshAdd(Io& io, const Args& args) {
  FlagSet fs = addFlagSet();
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  // Exactly one of --generate and --import must be given. With neither, false == false gives the
  // usage; with both, true == true does the same.
  if (words->size() != 1 || fs.on("generate") == !fs.text("import").empty()) {
    return Errorf(
        "usage: ks ssh add NAME --generate|--import FILE [--confirm]");
  }
  const std::string& name = (*words)[0];
  Result<vault::ssh::KeyPair> pair = newKeyPair(io, fs, name);
  if (!pair.ok()) return pair.error();
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  Result<std::pair<vault::Item, std::string>> target = itemFor(*v, name);
  if (!target.ok()) return target.error();
  vault::Item& item = target->first;
  // Whatever format the file had, the entry gets the form EncodeKeyPair writes, which is what
  // sshList and SshKeyLines decode later.
  const vault::SecretBytes keyFile = vault::ssh::EncodeKeyPair(*pair);
  item.SSH.PrivateKey.assign(keyFile.Reveal());
  item.SSH.Confirm = fs.on("confirm");
  Result<vault::Vault::PutResult> put = v->Put(target->second, item);
  // Wiped before the result is looked at, so the item's secrets are cleared when Put fails as
  // well.
  vault::WipeItem(item);
  if (!put.ok()) return put.error();
  io.out << Sprintf("%s v%d\n", put->id, put->n)
         << vault::ssh::AuthorizedKeysLine(pair->Public, pair->Comment) << "\n"
         << std::flush;
  // Comes after Put so that the sync can include the new version, and after the flush so that the
  // public key is already printed.
  autosync(io, *v);
  return Error();
}

// Needs the full entries and not the summaries, because the type and fingerprint are worked out
// from the stored private key.
Error sshList(Io& io) {
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  autosync(io, *v);
  Result<std::vector<Entry>> live = v->latest(false);
  if (!live.ok()) return live.error();
  for (Entry& e : *live) {
    if (e.SSH.PrivateKey.empty()) continue;
    Result<vault::ssh::KeyPair> pair =
        vault::ssh::DecodeKeyPair(e.SSH.PrivateKey.Reveal());
    // A key that cannot be decoded gets a line with the reason, and the loop goes on, so one bad
    // entry does not hide the others.
    if (!pair.ok()) {
      io.out << Sprintf("%s  %-24s (unreadable key: %s)\n", shortId(e.ID),
                        shown(io, e.Name), pair.error().message());
      continue;
    }
    io.out << Sprintf(
        "%s  %-24s %-7s %s  %s\n", shortId(e.ID), shown(io, e.Name),
        typeLabel(pair->Public.Type), vault::ssh::Fingerprint(pair->Public),
        vault::ssh::AuthorizedKeysLine(pair->Public, pair->Comment));
  }
  // Covers the entries without a key too, since their passwords were decrypted along with the
  // rest. It has to follow the loop, which still reads names and keys.
  for (Entry& e : *live) vault::WipeItem(e);
  return Error();
}

// Works from the vault's path alone and never opens the vault, so it asks for no master password.
Error sshEnv(Io& io) {
  const std::string path = vaultPath(io);
  Result<std::optional<std::string>> socket =
      vault::SshAgentSocket(io.env, path);
  if (!socket.ok()) return socket.error();
  // Two outcomes are kept apart: an error from the lookup was returned above, while an empty
  // optional means that no agent serves this vault. Hence the two stars below, one for the Result
  // and one for the optional.
  if (!*socket) {
    return Errorf(
        "no agent serves the SSH keys of %s (start one with 'ks "
        "unlock --ssh')",
        path);
  }
  io.out << SshAuthSockLine(**socket);
  return Error();
}

}  // namespace

Error cmdSsh(Io& io, const Args& args) {
  const std::string sub = args.empty() ? "" : args[0];
  // With no arguments the start must not move, or it would pass the end.
  const Args rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (sub == "add") return sshAdd(io, rest);
  // list and env take no further words; with any, they fall through to the usage below.
  if (sub == "list" && rest.empty()) return sshList(io);
  if (sub == "env" && rest.empty()) return sshEnv(io);
  // ks ssh -h lists the flags of add, the one subcommand with flags.
  FlagSet fs = addFlagSet();
  Result<Args> words = fs.Parse(args, io.err);
  if (!words.ok()) return words.error();
  return Errorf("%s", kSshUsage);
}

// What printBlock puts under an entry. Without a key it is empty, so the block can append it
// unasked, and a key that cannot be decoded becomes a line of text instead of making get fail.
// Only the fingerprint and the public half are printed, so --show makes no difference.
std::string SshKeyLines(const vault::Item& item) {
  if (item.SSH.PrivateKey.empty()) return "";
  Result<vault::ssh::KeyPair> pair =
      vault::ssh::DecodeKeyPair(item.SSH.PrivateKey.Reveal());
  if (!pair.ok())
    return "  ssh:  (unreadable key: " + pair.error().message() + ")\n";
  return "  ssh:  " + vault::ssh::FingerprintLine(pair->Public, pair->Comment) +
         (item.SSH.Confirm ? ", confirmed each use" : "") + "\n  public key: " +
         vault::ssh::AuthorizedKeysLine(pair->Public, pair->Comment) + "\n";
}

// Any name other than private-key gives the public key line, so the caller has to check the name
// first, as printEntry does with isSshField.
Result<vault::SecretString> SshKeyField(const vault::Item& item,
                                        std::string_view field) {
  if (item.SSH.PrivateKey.empty()) {
    return Errorf("%q holds no SSH key", item.Name);
  }
  // Returned before any decoding, so a stored key that cannot be read here can still be taken out.
  // The caller gets its own copy and the item keeps its key.
  if (field == "private-key") return item.SSH.PrivateKey.Clone();
  Result<vault::ssh::KeyPair> pair =
      vault::ssh::DecodeKeyPair(item.SSH.PrivateKey.Reveal());
  if (!pair.ok()) return Errorf("%q: %w", item.Name, pair.error());
  return vault::SecretString(
      vault::ssh::AuthorizedKeysLine(pair->Public, pair->Comment));
}

}  // namespace ks
