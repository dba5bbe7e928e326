#include "internal/port/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace vault {

bool IsIPv4Address(const std::string& text) {
  in_addr a;
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::optional<std::string> CanonicalIPv6(const std::string& text) {
  in6_addr a;
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &a, canonical, sizeof canonical) == nullptr) {
    return std::nullopt;
  }
  return std::string(canonical);
}

}  // namespace vault
