// The libcurl functions the HTTP client calls, reached through a table so
// that libcurl and the libraries it pulls in are loaded only when a vault
// talks to its server: a local vault's process starts without them.
// Library-internal: http.cc and its test include it.
#pragma once

// The type-checking macros would turn the table's calls into macro
// expansions; the table's types are the functions' own.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <string_view>

#include "internal/base/error.h"

namespace vault {

#define KS_CURL_FUNCTIONS(X)                                               \
  X(curl_global_init)                                                      \
  X(curl_easy_init)                                                        \
  X(curl_easy_setopt) X(curl_easy_perform) X(curl_easy_getinfo)            \
      X(curl_easy_cleanup) X(curl_easy_strerror) X(curl_share_init)        \
          X(curl_share_setopt) X(curl_share_cleanup) X(curl_slist_append)  \
              X(curl_slist_free_all) X(curl_url) X(curl_url_set)           \
                  X(curl_url_get) X(curl_url_cleanup) X(curl_url_strerror) \
                      X(curl_free)

struct CurlApi {
#define KS_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  KS_CURL_FUNCTIONS(KS_CURL_MEMBER)
#undef KS_CURL_MEMBER
};

// The library's name where it is loaded at run time.
inline constexpr std::string_view kCurlLibrary = "libcurl.so.4";

// Loads library (once per name and process) and finds every function of
// the table in it. Where libcurl is linked into the program (Windows), the
// table holds the linked functions and library is not used. The error
// names the library and why it could not be used.
Result<const CurlApi*> LoadCurl(std::string_view library = kCurlLibrary);

}  // namespace vault
