// Library-internal entry points: the forms of the vault operations that
// take the key-derivation costs explicitly. The programs never include
// this; they get the defaults through the forms in vault.h, and tests pass
// cheap costs here so that they need not spend 64 MiB per derivation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/vault/kdf.h"
#include "internal/vault/records.h"
#include "internal/vault/vault.h"

namespace vault {

// NewKDF with the given costs.
KDF NewKDF(const KdfCosts& costs);

// read, with meanwhile called on this thread while a thread of its own
// reads the versions (kFileStart: with the header at the file's start, or
// with null, before anything else, when the file does not begin as the
// writer writes) or indexes them (kWholeFile: with the header the whole
// file gives, once it has been read; not called when it does not read).
// For what needs the header but not the versions before unlocking:
// deriving the keys (which unlock checks against the header read), asking
// an agent for them (which must be asked about the header that counts).
enum class HeaderFrom { kFileStart, kWholeFile };
Result<Vault> ReadWhile(const std::string& path, const VaultOptions& options,
                        HeaderFrom from,
                        const std::function<void(const Header*)>& meanwhile);

// Create with the given costs.
Result<Vault> Create(const std::string& path, std::string_view email,
                     std::string_view master, std::string_view server,
                     const KdfCosts& costs, const VaultOptions& options = {});

}  // namespace vault
