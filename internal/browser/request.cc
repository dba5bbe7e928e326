#include "internal/browser/request.h"

#include <optional>
#include <utility>
#include <vector>

#include "internal/json/json.h"

namespace vault::browser {
namespace {

std::optional<RequestType> typeNamed(std::string_view name) {
  if (name == "status") return RequestType::kStatus;
  if (name == "list") return RequestType::kList;
  if (name == "fill") return RequestType::kFill;
  if (name == "save") return RequestType::kSave;
  if (name == "generate") return RequestType::kGenerate;
  return std::nullopt;
}

bool needsOrigin(RequestType t) {
  return t == RequestType::kList || t == RequestType::kFill ||
         t == RequestType::kSave;
}

// The members as they came, before they are checked against the type.
struct rawRequest {
  std::string type;
  std::string origin;
  std::string id;
  std::string username;
  SecretString password;
  int64_t length = kDefaultGenerated;
};

Error decodeRaw(const json::Value& v, rawRequest& r) {
  if (v.kind() != json::Value::Kind::kObject) {
    return Errorf("request is not an object");
  }
  return json::DecodeObject(v, {
                                   json::Bind("type", r.type),
                                   json::Bind("origin", r.origin),
                                   json::Bind("id", r.id),
                                   json::Bind("username", r.username),
                                   json::Bind("password", r.password),
                                   json::Bind("length", r.length),
                               });
}

Error checkFor(const Request& req, const rawRequest& r) {
  switch (req.type) {
    case RequestType::kFill:
      if (r.id.empty()) return Errorf("fill needs an id");
      break;
    case RequestType::kSave:
      if (r.password.empty()) return Errorf("save needs a password");
      break;
    case RequestType::kGenerate:
      if (r.length < kMinGenerated || r.length > kMaxGenerated) {
        return Errorf("length must be between %d and %d", kMinGenerated,
                      kMaxGenerated);
      }
      break;
    case RequestType::kStatus:
    case RequestType::kList:
      break;
  }
  return Error();
}

}  // namespace

Result<Request> ParseRequest(std::string_view body) {
  Result<json::Value> tree = json::Parse(body);
  if (!tree.ok()) return Errorf("malformed request: %w", tree.error());
  rawRequest r;
  Error err = decodeRaw(*tree, r);
  if (err) return Errorf("malformed request: %w", err);
  if (r.type.empty()) return Errorf("request has no type");
  std::optional<RequestType> type = typeNamed(r.type);
  if (!type) return Errorf("unknown request type %q", r.type.substr(0, 64));
  Request req;
  req.type = *type;
  if (needsOrigin(req.type)) {
    if (r.origin.empty()) return Errorf("%s needs an origin", r.type);
    Result<Origin> origin = ParseOrigin(r.origin);
    if (!origin.ok()) return origin.error();
    req.origin = std::move(*origin);
  }
  err = checkFor(req, r);
  if (err) return err;
  req.id = std::move(r.id);
  req.username = std::move(r.username);
  req.password = std::move(r.password);
  req.length = r.length;
  return req;
}

}  // namespace vault::browser
