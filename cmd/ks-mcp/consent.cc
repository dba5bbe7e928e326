#include "cmd/ks-mcp/consent.h"

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"

namespace ksmcp {
namespace {

using vault::json::Value;
using vault::json::Writer;

const Value* member(const Value& v, std::string_view key) {
  if (v.kind() != Value::Kind::kObject) return nullptr;
  const Value* found = nullptr;
  for (const Value::Member& m : v.members()) {
    if (m.first == key) found = &m.second;
  }
  return found;
}

}  // namespace

void WriteConsentForm(Writer& w, const Question& q, Revision r) {
  w.BeginObject();
  w.Key("message");
  w.String(q.message);
  if (HasElicitationModes(r)) {
    w.Key("mode");
    w.String("form");
  }
  w.Key("requestedSchema");
  w.BeginObject();
  w.Key("properties");
  w.BeginObject();
  w.Key("confirm");
  w.BeginObject();
  w.Key("default");
  w.Bool(false);
  w.Key("description");
  w.String(q.purpose == Question::Purpose::kReveal
               ? "Tick to let the assistant see it."
               : "Tick to let the assistant make this change.");
  w.Key("title");
  w.String("Allow");
  w.Key("type");
  w.String("boolean");
  w.EndObject();
  w.EndObject();
  w.Key("required");
  w.BeginArray();
  w.String("confirm");
  w.EndArray();
  w.Key("type");
  w.String("object");
  w.EndObject();
  w.EndObject();
}

Answer ReadConsentAnswer(const Value& result) {
  const Value* action = member(result, "action");
  if (action == nullptr || action->kind() != Value::Kind::kString ||
      action->text() != "accept") {
    return Answer::kNo;
  }
  const Value* content = member(result, "content");
  const Value* confirm =
      content == nullptr ? nullptr : member(*content, "confirm");
  const bool yes = confirm != nullptr &&
                   confirm->kind() == Value::Kind::kBool && confirm->boolean();
  return yes ? Answer::kYes : Answer::kNo;
}

std::string ConsentState(std::string_view key, Question::Purpose purpose,
                         std::string_view tool, const Value& args) {
  // The arguments may hold the password of an entry to save.
  vault::json::SecretWriter w = vault::json::SecretWriter::Compact();
  w.BeginArray();
  w.String(purpose == Question::Purpose::kReveal ? "reveal" : "write");
  w.String(tool);
  w.WriteValue(args);
  w.EndArray();
  return vault::Base64Encode(
      vault::Hmac(vault::HashAlg::kSha256, key, w.Reveal()));
}

}  // namespace ksmcp
