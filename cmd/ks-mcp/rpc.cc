/*
 * Sorts one parsed JSON value into a request, notification, response or invalid message, and
 * builds the text of outgoing messages. Classify picks the members out of the tree, checks them in
 * a fixed order and stops at the first rule broken. The Message it returns for a valid message or
 * a response points into that tree and its text, so both must outlive it. Ids travel as JSON text,
 * not as numbers: the envelope functions write them back raw, so no digits are lost.
 */
#include "cmd/ks-mcp/rpc.h"

namespace ksmcp {
namespace {

using vault::json::Value;
using vault::json::Writer;

// The offsets of v count from the start of the text it was parsed from, so text must be that same
// text and not a copy trimmed at the front.
std::string_view rawText(const Value& v, std::string_view text) {
  return text.substr(v.rawBegin(), v.rawEnd() - v.rawBegin());
}

// JSON-RPC ids are strings or numbers without a fraction; MCP asks for
// integers, so an exponent is refused too.
bool isIntegerLiteral(std::string_view raw) {
  // "-0" and a 30-digit number pass, since nothing is converted; "1.50", "1e400" and a lone "-" do
  // not.
  if (!raw.empty() && raw[0] == '-') raw.remove_prefix(1);
  if (raw.empty()) return false;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isValidId(const Value& id, std::string_view text) {
  if (id.kind() == Value::Kind::kString) return true;
  return id.kind() == Value::Kind::kNumber &&
         isIntegerLiteral(rawText(id, text));
}

Message invalid(std::string id, std::string problem) {
  Message m;
  m.id = std::move(id);
  m.problem = std::move(problem);
  return m;
}

}  // namespace

Message Classify(const Value& root, std::string_view text) {
  if (root.kind() != Value::Kind::kObject) {
    return invalid("null", "a message must be a JSON object");
  }
  const Value* jsonrpc = nullptr;
  const Value* id = nullptr;
  const Value* method = nullptr;
  Message m;
  m.text = text;
  // Captures the caller's pointer by reference, so each callback fills its own variable. A member
  // that is absent leaves its pointer null, which the checks below rely on.
  auto keep = [](const Value*& slot) {
    return [&slot](const Value& v) {
      slot = &v;
      return vault::Error();
    };
  };
  vault::IgnoreError(
      vault::json::DecodeObject(root, {{"jsonrpc", keep(jsonrpc)},
                                       {"id", keep(id)},
                                       {"method", keep(method)},
                                       {"params", keep(m.params)},
                                       {"result", keep(m.result)},
                                       {"error", keep(m.error)}}));
  const bool goodId = id != nullptr && isValidId(*id, text);
  std::string idText = goodId ? CompactJson(rawText(*id, text)) : "null";
  // Tested before the version and the id, so {"id":null,"result":5} counts as a response and draws
  // no error. A "method" member of any kind, even null, rules this out.
  if (method == nullptr && (m.result != nullptr || m.error != nullptr)) {
    m.kind = Message::Kind::kResponse;
    m.id = id != nullptr ? CompactJson(rawText(*id, text)) : "null";
    return m;
  }
  if (jsonrpc == nullptr || jsonrpc->kind() != Value::Kind::kString ||
      jsonrpc->text() != "2.0") {
    return invalid(idText, "\"jsonrpc\" must be \"2.0\"");
  }
  if (id != nullptr && !goodId) {
    return invalid(idText, "\"id\" must be a string or an integer");
  }
  if (method == nullptr || method->kind() != Value::Kind::kString) {
    return invalid(idText, "\"method\" must be a string");
  }
  if (m.params != nullptr && m.params->kind() != Value::Kind::kObject &&
      m.params->kind() != Value::Kind::kArray) {
    return invalid(idText, "\"params\" must be an object or an array");
  }
  m.method = method->text();
  // idText is "null" when there is no id, so a notification has to be given the empty string here.
  // An explicit null id was refused above.
  m.id = id == nullptr ? "" : std::move(idText);
  m.kind =
      id == nullptr ? Message::Kind::kNotification : Message::Kind::kRequest;
  return m;
}

std::string CompactJson(std::string_view raw) {
  Writer w = Writer::CompactForDisplay();
  w.Raw(raw);
  return w.Take();
}

vault::SecretString ResultReply(std::string_view id, const BodyFn& result) {
  vault::json::SecretWriter w = vault::json::SecretWriter::CompactForDisplay();
  w.BeginObject();
  w.Key("id");
  w.Raw(id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("result");
  result(w);
  w.EndObject();
  return w.Take();
}

std::string ErrorReply(std::string_view id, int code, std::string_view message,
                       const BodyFn& data) {
  Writer w = Writer::CompactForDisplay();
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  // An empty function means no "data" member; calling it would throw.
  if (data) {
    w.Key("data");
    data(w);
  }
  w.Key("message");
  w.String(message);
  w.EndObject();
  w.Key("id");
  w.Raw(id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  return w.Take();
}

std::string RequestMessage(std::string_view id, std::string_view method,
                           const BodyFn& params) {
  Writer w = Writer::CompactForDisplay();
  w.BeginObject();
  w.Key("id");
  w.Raw(id);
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  params(w);
  w.EndObject();
  return w.Take();
}

// Without an "id" member the receiver owes no answer. params is called unconditionally, so it must
// not be empty.
std::string NotificationMessage(std::string_view method, const BodyFn& params) {
  Writer w = Writer::CompactForDisplay();
  w.BeginObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  params(w);
  w.EndObject();
  return w.Take();
}

}  // namespace ksmcp
