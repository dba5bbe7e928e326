// JSON-RPC 2.0 as the tool server reads and writes it: what kind of message
// a decoded line holds, and the envelopes of replies, requests and
// notifications.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/secret.h"
#include "internal/json/json.h"

namespace ksmcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// One message of a line (or of a batch). Members are found as every reader
// here finds them: an exact key first, else one equal under case folding.
struct Message {
  enum class Kind {
    kRequest,       // a valid request: it gets exactly one reply
    kNotification,  // no id: never answered
    kResponse,      // the client's answer to a request of ours
    kInvalid,       // answered with -32600 and problem as its message
  };
  Kind kind = Kind::kInvalid;
  // The id as it stood in the line, white space dropped ("1.50" keeps its
  // digits): empty for a notification, "null" for an invalid message
  // whose id could not be told.
  std::string id;
  std::string method;
  // Into the tree the message was decoded from; null when absent.
  const vault::json::Value* params = nullptr;
  const vault::json::Value* result = nullptr;
  const vault::json::Value* error = nullptr;
  std::string problem;
  // The text the tree was parsed from, for the raw text of its values.
  std::string_view text;
};

// Classifies root, a value parsed from text. A request needs "jsonrpc"
// "2.0", a string "method", an id that is a string or an integer (no
// fraction or exponent: null, true, 1.5, objects and arrays are refused),
// and params, when given, an object or an array.
Message Classify(const vault::json::Value& root, std::string_view text);

// The compact text of the JSON value raw, for comparing ids.
std::string CompactJson(std::string_view raw);

using BodyFn = std::function<void(vault::json::Writer&)>;

// The envelopes, compact and in key order, strings escaped for display
// (C1 controls too). id is JSON text, written as it is. A result may hold a
// tool's secret.
vault::SecretString ResultReply(std::string_view id, const BodyFn& result);
std::string ErrorReply(std::string_view id, int code, std::string_view message,
                       const BodyFn& data = {});
std::string RequestMessage(std::string_view id, std::string_view method,
                           const BodyFn& params);
std::string NotificationMessage(std::string_view method, const BodyFn& params);

}  // namespace ksmcp
