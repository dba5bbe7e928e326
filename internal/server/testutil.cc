#include "internal/server/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/json/json.h"
#include "internal/server/router.h"

namespace server {

std::string TestToken(Router& router, std::string_view email) {
  // Appended rather than added up: g++ 12 warns falsely (-Wrestrict) on
  // a literal plus a temporary string.
  std::string auth = "\"";
  auth.append(43, 'A').append("=\"");
  std::string quoted = "\"";
  quoted.append(email).append("\"");
  Request reg;
  reg.method = "POST";
  reg.body = "{\"auth\":" + auth +
             ",\"code\":\"\",\"header\":{\"email\":" + quoted +
             ",\"kdf\":{\"salt\":\"c3Nzc3Nzc3Nzc3Nzc3Nzcw==\",\"time\":1,"
             "\"memKiB\":64,\"threads\":1},\"wrappedKey\":\"" +
             std::string(96, 'A') + "\"}}";
  if (router.Handle("/v1/register", std::move(reg)).reply.status != 201) {
    return "";
  }
  Request login;
  login.method = "POST";
  login.body = "{\"auth\":" + auth + ",\"email\":" + quoted + "}";
  Reply r = router.Handle("/v1/login", std::move(login)).reply;
  vault::loginResp resp;
  if (r.status != 200 || vault::FromJson(r.body, resp)) return "";
  return std::string(resp.Token.Reveal());
}

void DrainPieces(Reply& reply) {
  while (reply.more) {
    Result<std::string> piece = reply.more();
    ASSERT_TRUE(piece.ok()) << piece.error().message();
    if (piece->empty()) reply.more = nullptr;
    reply.body += *piece;
  }
}

TestClient::TestClient(uint16_t port, const char* from) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, from, &source.sin_addr);
  bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval limit{30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

TestClient::~TestClient() { close(fd_); }

bool TestClient::Send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool TestClient::Readable(int ms) {
  if (!buf_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

std::string TestClient::Head() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::exchange(buf_, "");
  }
  std::string head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  return head;
}

std::string TestClient::Body(std::string_view head) {
  if (head.find("Transfer-Encoding: chunked\r\n") != std::string_view::npos) {
    return chunkedBody();
  }
  constexpr std::string_view kLength = "Content-Length: ";
  size_t length = 0;
  if (const size_t at = head.find(kLength); at != std::string_view::npos) {
    std::from_chars(head.data() + at + kLength.size(),
                    head.data() + head.size(), length);
  }
  while (buf_.size() < length && fill()) {
  }
  std::string body = buf_.substr(0, length);
  buf_.erase(0, body.size());
  return body;
}

std::string TestClient::chunkedBody() {
  std::string body;
  for (;;) {
    size_t eol;
    while ((eol = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return body;
    }
    size_t size = 0;
    std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
    buf_.erase(0, eol + 2);
    while (buf_.size() < size + 2 && fill()) {
    }
    body.append(buf_, 0, std::min(size, buf_.size()));
    buf_.erase(0, std::min(size + 2, buf_.size()));
    if (size == 0) return body;
  }
}

bool TestClient::Ended() { return buf_.empty() && !fill(); }

bool TestClient::fill() {
  char tmp[1 << 16];
  const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, n);
  return true;
}

int StatusOf(std::string_view head) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  int status = 0;
  if (head.substr(0, kVersion.size()) == kVersion && head.size() >= 12) {
    std::from_chars(head.data() + 9, head.data() + 12, status);
  }
  return status;
}

}  // namespace server
