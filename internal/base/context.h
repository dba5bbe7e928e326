// Context: the deadline an operation carries into every server call it
// makes, the HTTP client those calls go through and the session tokens
// they keep. A default Context has no deadline and names no client, so a
// server call made with it fails, and keeps no token.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace vault {

class HttpClient;     // http.h
class SessionTokens;  // session.h

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The program's client (internal/sync/client.h), or a test's in-process
  // server. Not owned.
  HttpClient* http = nullptr;
  // When set and true, every server call ends at once as if the deadline
  // had passed: for a caller whose own client gave up waiting. Not owned;
  // it must outlive the operation.
  const std::atomic<bool>* cancelled = nullptr;

  // Whether the operation is to stop now: cancelled, or past its deadline.
  bool done() const {
    if (cancelled != nullptr && cancelled->load()) return true;
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
  // Where a long-lived process keeps its session tokens between syncs
  // (internal/sync/session.h): the agent, the tool server and the browser
  // host own one. Null for a one-shot command, whose sync logs in anew. Not
  // owned.
  SessionTokens* sessions = nullptr;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return {std::chrono::steady_clock::now() + d};
  }
};

// A shipped time limit multiplied by scale, a positive factor: what the
// test builds of the programs do to the limits they pass in, so that
// deadline tests need not wait for the real ones.
std::chrono::steady_clock::duration ScaledLimit(
    std::chrono::steady_clock::duration shipped, double scale);

}  // namespace vault
