#include "internal/port/paths.h"

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

namespace vault {
namespace {

std::string nonEmpty(const GetEnv& getenv, const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string HomeDir(const GetEnv& getenv) {
#ifdef _WIN32
  return nonEmpty(getenv, "USERPROFILE");
#else
  std::string home = nonEmpty(getenv, "HOME");
  if (!home.empty()) return home;
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    return pw->pw_dir;
  }
  return "";
#endif
}

std::string VaultPath(const GetEnv& getenv) {
  std::string p = nonEmpty(getenv, "KS_VAULT");
  if (!p.empty()) return p;
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  const std::string rel =
      std::string(".config") + kSep + "kestrava" + kSep + "vault.json";
  const std::string home = HomeDir(getenv);
  return home.empty() ? rel : home + kSep + rel;
}

}  // namespace vault
