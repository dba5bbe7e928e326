// The requests of the extension to the host, read from one message body
// each. The body comes from the browser, on behalf of an extension that a
// hostile page may talk to: it is read strictly, and every way it can be
// wrong is an error saying which.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/vault/site.h"

namespace vault::browser {

enum class RequestType { kStatus, kList, kFill, kSave, kGenerate };

// The lengths generate accepts, and the one it uses when none is given.
inline constexpr int64_t kMinGenerated = 1;
inline constexpr int64_t kMaxGenerated = 128;
inline constexpr int64_t kDefaultGenerated = 24;

struct Request {
  RequestType type = RequestType::kStatus;
  // list, fill and save: the page's origin (from the browser's tab).
  Origin origin;
  std::string id;                      // fill
  std::string username;                // save; may be empty
  SecretString password;               // save; never empty
  int64_t length = kDefaultGenerated;  // generate
};

// Reads a JSON object with "type" ("status", "list", "fill", "save" or
// "generate") and the members that type needs: "origin" (an http or https
// origin) for list, fill and save, "id" for fill, "username" and a
// non-empty "password" for save, and for generate an optional "length"
// from kMinGenerated to kMaxGenerated. Other members are ignored. Names
// match as everywhere in the system's JSON (exactly, else by case).
Result<Request> ParseRequest(std::string_view body);

}  // namespace vault::browser
