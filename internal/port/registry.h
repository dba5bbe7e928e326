// Text values in the current user's part of the Windows registry
// (HKEY_CURRENT_USER), where programs such as browsers look for ours.
// Keys are paths under it ("Software\\Google\\Chrome\\..."). Windows only
// (registry_windows.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

// Sets the value called name (empty: the key's default value) of key to
// text, as a REG_SZ, making the key and its parents when they are missing.
Error SetUserRegistryText(std::string_view key, std::string_view name,
                          std::string_view text);

// The text of that value; nullopt when the key or the value is missing.
// An error when it is there but no text.
Result<std::optional<std::string>> UserRegistryText(std::string_view key,
                                                    std::string_view name);

// Removes key with its values and subkeys: whether it was there.
Result<bool> DeleteUserRegistryKey(std::string_view key);

}  // namespace vault
