// Test helpers for the server library: an account's token and a raw HTTP
// client, beside the storage's helpers (store/testutil.h), which this
// includes. Linked into tests and benches only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/server/store/testutil.h"

namespace server {

class Router;
struct Reply;

// Reads the rest of a reply sent in pieces into its body, so that the body
// is whole; a piece that fails fails the test.
void DrainPieces(Reply& reply);

// Registers email through the router, which must accept any registration
// code, logs in and returns the token; empty when either fails.
std::string TestToken(Router& router, std::string_view email);

// A blocking client connection to 127.0.0.1:port from the loopback address
// `from` that sends raw bytes and reads HTTP/1.1 replies; a read gives up
// after 30 s without data.
class TestClient {
 public:
  explicit TestClient(uint16_t port, const char* from = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }

  // Whether all of data went out.
  bool Send(std::string_view data);
  // Whether bytes, or the end of the stream, arrive within ms.
  bool Readable(int ms);
  // The next reply's status line and headers with the blank line after
  // them; what came before the connection ended when it ends first.
  std::string Head();
  // The body that follows head, by its Content-Length or its chunks.
  std::string Body(std::string_view head);
  // Whether the server ended the connection after what was read.
  bool Ended();

 private:
  bool fill();
  std::string chunkedBody();

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// The status code of a reply's head; 0 when it has none.
int StatusOf(std::string_view head);

}  // namespace server
