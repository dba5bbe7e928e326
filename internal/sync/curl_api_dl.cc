// Finding libcurl where it is loaded at run time from the system's
// libraries, so that a process that never calls a server never loads it.
#include "internal/sync/curl_api.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

namespace vault {
namespace {

Result<CurlApi> open(const std::string& library) {
  // Never unloaded: its connections and TLS sessions live as long as the
  // process.
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Errorf("libcurl is needed to reach the server but %s: %s", library,
                  why ? why : "cannot be loaded");
  }
  CurlApi a;
#define KS_CURL_FIND(name)                                                 \
  a.name = reinterpret_cast<decltype(a.name)>(::dlsym(h, #name));          \
  if (a.name == nullptr) {                                                 \
    return Errorf("libcurl is needed to reach the server but %s lacks %s", \
                  library, #name);                                         \
  }
  KS_CURL_FUNCTIONS(KS_CURL_FIND)
#undef KS_CURL_FIND
  return a;
}

}  // namespace

Result<const CurlApi*> LoadCurl(std::string_view library) {
  static std::mutex mu;
  // Never destroyed, like the libraries it holds: a client that is itself
  // destroyed at exit, after this file's statics, still finds its functions.
  static auto* const loaded =
      new std::map<std::string, Result<CurlApi>, std::less<> >();
  std::lock_guard<std::mutex> g(mu);
  auto it = loaded->find(library);
  if (it == loaded->end()) {
    const std::string name(library);
    it = loaded->emplace(name, open(name)).first;
  }
  if (!it->second.ok()) return it->second.error();
  return &*it->second;
}

}  // namespace vault
