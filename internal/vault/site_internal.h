// Where the same-site rule learns the Public Suffix List: libpsl, loaded at
// the first use (site_libpsl.cc), or on Windows, which has no libpsl, a
// copy of the list built into the program (site_list.cc).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

// The registrable domain of host (a lower-case name, without a trailing
// dot): the public suffix it ends in and the one label before it; nullopt
// when host is itself a public suffix, or a single label. An error when
// the list cannot be had.
Result<std::optional<std::string>> registrableDomain(const std::string& host);

// The rules of the list built into site_list.cc's programs, as the list
// writes them ("com", "*.ck", "!www.ck"; international ones in UTF-8).
extern const std::span<const std::string_view> kBuiltInSuffixRules;

}  // namespace vault
