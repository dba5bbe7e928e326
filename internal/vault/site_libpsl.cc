// The Public Suffix List from libpsl, which is loaded at the first match
// rather than linked, so that every other command starts without it and
// the two libraries it pulls in; this is the only file that uses it.
#include <dlfcn.h>
#include <libpsl.h>

#include "internal/vault/site_internal.h"

namespace vault {
namespace {

constexpr const char* kPslLibrary = "libpsl.so.5";

struct pslApi {
  decltype(&::psl_latest) latest = nullptr;
  decltype(&::psl_registrable_domain) registrableDomain = nullptr;
  const psl_ctx_t* ctx = nullptr;
};

Result<pslApi> loadPsl() {
  // Never unloaded: the list is kept for the life of the process.
  void* h = ::dlopen(kPslLibrary, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Errorf("the public suffix list is needed but %s: %s", kPslLibrary,
                  why ? why : "cannot be loaded");
  }
  pslApi api;
  api.latest = reinterpret_cast<decltype(api.latest)>(::dlsym(h, "psl_latest"));
  api.registrableDomain = reinterpret_cast<decltype(api.registrableDomain)>(
      ::dlsym(h, "psl_registrable_domain"));
  if (api.latest == nullptr || api.registrableDomain == nullptr) {
    return Errorf("the public suffix list is needed but %s lacks its functions",
                  kPslLibrary);
  }
  // The newer of the list built into libpsl and the system's copy, which
  // the publicsuffix package keeps current.
  api.ctx = api.latest(nullptr);
  if (api.ctx == nullptr) {
    return Errorf("the public suffix list is needed but %s found none",
                  kPslLibrary);
  }
  return api;
}

Result<const pslApi*> psl() {
  static const Result<pslApi> loaded = loadPsl();
  if (!loaded.ok()) return loaded.error();
  return &*loaded;
}

}  // namespace

Result<std::optional<std::string>> registrableDomain(const std::string& host) {
  Result<const pslApi*> api = psl();
  if (!api.ok()) return api.error();
  const char* domain = (*api)->registrableDomain((*api)->ctx, host.c_str());
  if (domain == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(domain);
}

}  // namespace vault
