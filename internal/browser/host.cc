#include "internal/browser/host.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/browser/request.h"
#include "internal/crypto/password.h"
#include "internal/json/json.h"
#include "internal/vault/site.h"
#include "internal/vault/totp.h"

namespace vault::browser {
namespace {

std::string errorReply(std::string_view message) {
  json::Writer w = json::Writer::Compact();
  w.BeginObject();
  w.Key("ok");
  w.Bool(false);
  w.Key("error");
  w.String(message);
  w.EndObject();
  return w.Take();
}

std::string lockedReply() {
  return R"({"ok":false,"error":"locked","hint":"run ks unlock"})";
}

// An origin written back the way browsers write it, for what save stores.
std::string originText(const Origin& o) {
  std::string out = o.scheme;
  out += "://";
  out += o.host;
  const int standard = o.scheme == "https" ? 443 : 80;
  if (o.port != standard) {
    // Not ":" + the number: GCC 12 warns of an overlap there that is none.
    out += ':';
    out += std::to_string(o.port);
  }
  return out;
}

// The live entries of the page's site, best first: the same host before
// the rest of the site, each group by name.
struct siteEntry {
  Entry entry;
  SiteMatch match;
};
Result<std::vector<siteEntry>> entriesOf(const Vault& v, const Origin& page) {
  Result<std::vector<Entry>> live = v.latest(false);
  if (!live.ok()) return live.error();
  std::vector<siteEntry> out;
  for (Entry& e : *live) {
    Result<SiteMatch> m = MatchSite(page, e.URL);
    if (!m.ok()) return m.error();
    if (*m != SiteMatch::kNone) out.push_back({std::move(e), *m});
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const siteEntry& a, const siteEntry& b) { return a.match > b.match; });
  return out;
}

std::string listReply(const std::vector<siteEntry>& found) {
  json::Writer w = json::Writer::Compact();
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("entries");
  w.BeginArray();
  for (const siteEntry& s : found) {
    w.BeginObject();
    w.Key("id");
    w.String(s.entry.ID);
    w.Key("name");
    w.String(s.entry.Name);
    w.Key("username");
    w.String(s.entry.Username);
    w.Key("url");
    w.String(s.entry.URL);
    w.Key("totp");
    w.Bool(!s.entry.TOTP.empty());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

SecretString fillReply(const Entry& e, int64_t otpTime) {
  json::SecretWriter w = json::SecretWriter::Compact(
      64 + 6 * (e.Username.size() + e.Password.size()));
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("username");
  w.String(e.Username);
  w.Key("password");
  w.String(e.Password.Reveal());
  // A secret that gives no code (none is stored that way) leaves the code
  // out; the login itself is still worth filling.
  if (!e.TOTP.empty()) {
    Result<TotpParams> p = ParseTotp(e.TOTP.Reveal());
    if (p.ok()) {
      w.Key("totp");
      w.String(TotpCode(*p, otpTime).Reveal());
    }
  }
  w.EndObject();
  return w.Take();
}

std::string savedReply(const std::string& id, int64_t n, bool created) {
  json::Writer w = json::Writer::Compact();
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("id");
  w.String(id);
  w.Key("version");
  w.Int(n);
  w.Key("created");
  w.Bool(created);
  w.EndObject();
  return w.Take();
}

SecretString generateReply(int64_t length) {
  const SecretString password = NewPassword(static_cast<size_t>(length));
  json::SecretWriter w = json::SecretWriter::Compact(64 + 6 * password.size());
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("password");
  w.String(password.Reveal());
  w.EndObject();
  return w.Take();
}

// The entry with id among the site's, or nullopt when it is not one of them
// (which is all a page may learn of an entry of another site, or of none).
std::optional<Entry> siteEntryWithId(std::vector<siteEntry>& found,
                                     std::string_view id) {
  for (siteEntry& s : found) {
    if (s.entry.ID == id) return std::move(s.entry);
  }
  return std::nullopt;
}

}  // namespace

std::string Host::status() {
  Result<Vault*> v = vaults_.Unlocked();
  if (!v.ok()) return errorReply(v.error().message());
  json::Writer w = json::Writer::Compact();
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("locked");
  w.Bool(*v == nullptr);
  w.Key("version");
  w.String("ks " + version_);
  w.EndObject();
  return w.Take();
}

// A new version of the site's entry with this username when there is one
// (none when it already holds this password), else a new entry named for
// the page's host.
std::string Host::save(Vault& v, Request& r) {
  Result<std::vector<siteEntry>> found = entriesOf(v, r.origin);
  if (!found.ok()) return errorReply(found.error().message());
  const auto same = std::find_if(
      found->begin(), found->end(),
      [&](const siteEntry& s) { return s.entry.Username == r.username; });
  Item item;
  std::string id;
  if (same != found->end()) {
    if (same->entry.Password == r.password) {
      return savedReply(same->entry.ID, same->entry.N, false);
    }
    item = std::move(static_cast<Item&>(same->entry));
    id = same->entry.ID;
  } else {
    item.Name = r.origin.host;
    item.URL = originText(r.origin);
    item.Username = r.username;
  }
  item.Password = std::move(r.password);
  Result<Vault::PutResult> put = v.Put(id, item);
  if (!put.ok()) return errorReply(put.error().message());
  changed_ = true;
  return savedReply(put->id, put->n, id.empty());
}

SecretString Host::answer(std::string_view body) {
  changed_ = false;
  Result<Request> r = ParseRequest(body);
  if (!r.ok()) return SecretString(errorReply(r.error().message()));
  if (r->type == RequestType::kStatus) return SecretString(status());
  if (r->type == RequestType::kGenerate) return generateReply(r->length);
  Result<Vault*> v = vaults_.Unlocked();
  if (!v.ok()) return SecretString(errorReply(v.error().message()));
  if (*v == nullptr) return SecretString(lockedReply());
  if (r->type == RequestType::kSave) return SecretString(save(**v, *r));
  Result<std::vector<siteEntry>> found = entriesOf(**v, r->origin);
  if (!found.ok()) return SecretString(errorReply(found.error().message()));
  if (r->type == RequestType::kList) return SecretString(listReply(*found));
  std::optional<Entry> e = siteEntryWithId(*found, r->id);
  if (!e) return SecretString(errorReply("entry does not belong to this site"));
  return fillReply(*e, otpNow_());
}

void Host::Settle() {
  if (!changed_) return;
  changed_ = false;
  vaults_.Changed();
}

Error Serve(Host& host, const ReadFn& read, const WriteFn& write) {
  for (;;) {
    Result<std::optional<SecretBytes>> body = ReadFrame(read);
    if (!body.ok()) {
      if (Is(body.error(), kFrameTooLarge)) {
        // The host stops either way: the reply only tells the extension why.
        IgnoreError(WriteFrame(write, errorReply(body.error().message())));
      }
      return body.error();
    }
    if (!*body) return Error();
    const SecretString reply = host.Reply((*body)->Reveal());
    Error err = WriteFrame(write, reply.Reveal());
    if (err) return err;
    host.Settle();
  }
}

SecretString Host::Reply(std::string_view body) {
  SecretString out = answer(body);
  if (out.size() > kMaxMessage) {
    return SecretString(errorReply("reply exceeds 1 MiB"));
  }
  return out;
}

}  // namespace vault::browser
