// Asking the user before a tool shows a secret or changes the vault: the
// yes-or-no form of elicitation/create, the reading of its answer, and the
// state that ties an answer to the call it was given for.
#pragma once

#include <string>
#include <string_view>

#include "cmd/ks-mcp/revision.h"
#include "cmd/ks-mcp/tools.h"
#include "internal/json/json.h"

namespace ksmcp {

// The key of the one question in a stateless client's inputRequests and
// inputResponses.
inline constexpr std::string_view kConsentRequestKey = "consent";

// The params of an elicitation/create that asks q: a form with one
// required boolean "confirm", false unless the user ticks it.
void WriteConsentForm(vault::json::Writer& w, const Question& q, Revision r);

// The user's answer in an elicitation result: kYes only for the action
// "accept" with "confirm" true; anything else, malformed answers included,
// is kNo.
Answer ReadConsentAnswer(const vault::json::Value& result);

// The requestState a stateless client hands back with its answer: a MAC
// under key (random, this process's own) of purpose, the tool name and
// its arguments, so that a yes given for one call opens no other.
std::string ConsentState(std::string_view key, Question::Purpose purpose,
                         std::string_view tool, const vault::json::Value& args);

}  // namespace ksmcp
