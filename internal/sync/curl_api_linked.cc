// Finding libcurl where the programs link it (Windows): the table holds the
// linked functions.
#include "internal/sync/curl_api.h"

namespace vault {

Result<const CurlApi*> LoadCurl(std::string_view) {
  static const CurlApi api = [] {
    CurlApi a;
#define KS_CURL_LINKED(name) a.name = &::name;
    KS_CURL_FUNCTIONS(KS_CURL_LINKED)
#undef KS_CURL_LINKED
    return a;
  }();
  return &api;
}

}  // namespace vault
