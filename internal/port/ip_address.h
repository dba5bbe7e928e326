// IP addresses written as text, read as the system's own inet_pton reads
// them, so that every program of this project tells an address from a
// host name alike. POSIX and Windows bodies side by side in ip_address.cc.
#pragma once

#include <optional>
#include <string>

namespace vault {

// Whether text is an IPv4 address in dotted-decimal form.
bool IsIPv4Address(const std::string& text);

// The one spelling of the IPv6 address text (as inet_ntop writes it, such
// as "::1" for "0:0::1"); nullopt when text is not one.
std::optional<std::string> CanonicalIPv6(const std::string& text);

}  // namespace vault
