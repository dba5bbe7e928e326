// Context: the deadline an operation carries into every server call it
// makes, the HTTP client those calls go through and the session tokens
// they keep. A default Context has no deadline and uses the shared real
// client and the process's tokens.
#pragma once

#include <chrono>
#include <optional>

namespace vault {

class HttpClient;     // http.h
class SessionTokens;  // session.h

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Null for the process's shared client; tests put an in-process server
  // here. Not owned.
  HttpClient* http = nullptr;
  // Null for the process's own session tokens; tests give each fake server
  // its own. Not owned.
  SessionTokens* sessions = nullptr;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return {std::chrono::steady_clock::now() + d};
  }
};

// A shipped time limit (the 20 s and 30 s deadlines of the programs, the
// 30 s limit of one HTTP exchange), multiplied by the positive number in
// KS_TEST_TIME_SCALE when that variable is set. Only tests set it, so that
// deadline tests need not wait for the real limits; it is read in this one
// place.
std::chrono::steady_clock::duration ScaledLimit(
    std::chrono::steady_clock::duration shipped);

}  // namespace vault
