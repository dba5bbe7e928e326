// Where files live when nothing says otherwise: the home directory, and the
// vault file under it, shared by every program so that they always agree.
#pragma once

#include <functional>
#include <string>

namespace vault {

// Looks up an environment variable; nullptr when unset.
using GetEnv = std::function<const char*(const char*)>;

// The home directory: USERPROFILE on Windows; HOME, else the password
// database's entry for the user, elsewhere. Empty when there is none.
std::string HomeDir(const GetEnv& getenv);

// KS_VAULT when set and not empty; else .config/kestrava/vault.json under
// HomeDir, joined with the platform's separator, and relative to the
// working directory when there is no home directory.
std::string VaultPath(const GetEnv& getenv);

}  // namespace vault
