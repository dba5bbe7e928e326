// Where the vault file lives when nothing says otherwise; shared by both
// programs so that they always agree.
#pragma once

#include <functional>
#include <string>

namespace vault {

// Looks up an environment variable; nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// KS_VAULT when set and not empty; else .config/kestrava/vault.json under
// the home directory (USERPROFILE on Windows; HOME, else the password
// database's entry, elsewhere), joined with the platform's separator, and
// relative to the working directory when there is no home directory.
std::string VaultPath(const GetEnv& getenv);

}  // namespace vault
