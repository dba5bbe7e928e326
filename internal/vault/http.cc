// The real HTTP client, on libcurl. Each exchange gets its own easy handle;
// one share handle keeps the connection cache, DNS cache and TLS sessions
// for the whole process, so the calls of one synchronisation reuse their
// connection.
#include "internal/vault/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "internal/vault/secret.h"

namespace vault {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr long kMaxRedirects = 10;

bool isRedirectStatus(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  std::string reply;
  // The body reached kMaxReplyBytes and more was offered: the transfer was
  // stopped on purpose, which is not a failure.
  bool capped = false;

  // Status and Location of the header block being received. A block whose
  // headers are complete and that libcurl will not follow is the final
  // reply; once it has arrived, a later failure only cuts the body short.
  long blockStatus = 0;
  bool blockHasLocation = false;
  bool finalHeaders = false;

  std::string_view upload;
  size_t uploadPos = 0;

  std::optional<Clock::time_point> deadline;
  CURL* handle = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->blockStatus = 0;
    ex->blockHasLocation = false;
    ex->finalHeaders = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      ex->blockStatus = code;
    }
  } else if (startsWithFold(line, "location:")) {
    ex->blockHasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // Informational replies (1xx) are followed by the real one.
    const long s = ex->blockStatus;
    ex->finalHeaders =
        s >= 200 && !(isRedirectStatus(s) && ex->blockHasLocation);
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->reply.empty()) {
    // Grow once to the announced length (within the cap) rather than by
    // doubling, which matters for large pull replies.
    curl_off_t announced = -1;
    curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                      &announced);
    if (announced > 0) {
      ex->reply.reserve(
          std::min<size_t>(static_cast<size_t>(announced), kMaxReplyBytes));
    }
  }
  const size_t room = kMaxReplyBytes - ex->reply.size();
  if (n <= room) {
    ex->reply.append(data, n);
    return n;
  }
  // Keep what fits and stop reading: the rest is never read.
  ex->reply.append(data, room);
  ex->capped = true;
  return 0;
}

size_t onUpload(char* buf, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = std::min(size * count, ex->upload.size() - ex->uploadPos);
  std::memcpy(buf, ex->upload.data() + ex->uploadPos, n);
  ex->uploadPos += n;
  return n;
}

// A redirect that keeps the method (307, 308) sends the body again.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<size_t>(offset) > ex->upload.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->uploadPos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Ends a stalled exchange as soon as the caller's deadline passes, not only
// when data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->deadline && Clock::now() >= *ex->deadline ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

// Frees a header list after wiping it: it may hold the bearer token.
struct HeaderList {
  curl_slist* list = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* p = list; p != nullptr; p = p->next) {
      Wipe(p->data, std::strlen(p->data));
    }
    curl_slist_free_all(list);
  }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Refuses what libcurl would otherwise guess at or accept: a URL without a
// scheme (libcurl would assume http), and schemes other than http(s).
Error checkUrl(std::string_view method, const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return TransportError(method, url, "out of memory");
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK)
    return TransportError(method, url, curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK)
    return TransportError(method, url, curl_url_strerror(rc));
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") {
    return TransportError(method, url,
                          "unsupported protocol scheme \"" + s + "\"");
  }
  return Error();
}

// The time one exchange may take: the exchange limit, or less when the
// caller's deadline comes first. ms <= 0 means the deadline has passed.
struct Budget {
  long ms = 0;
  bool deadlineFirst = false;
};
Budget exchangeBudget(const Context& ctx) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  Budget b{static_cast<long>(
      duration_cast<milliseconds>(ScaledLimit(kExchangeLimit)).count())};
  b.ms = std::max(b.ms, 1L);
  if (!ctx.deadline) return b;
  const auto left = duration_cast<milliseconds>(*ctx.deadline - Clock::now());
  if (left.count() < b.ms) {
    b.ms = static_cast<long>(left.count());
    b.deadlineFirst = true;
  }
  return b;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlClient() override {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override;

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlClient*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlClient*>(user)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data d) {
    const auto i = static_cast<size_t>(d);
    return i < kLocks ? i : 0;
  }
  Error configure(CURL* h, const HttpRequest& req, Exchange& ex,
                  HeaderList& headers, long timeoutMs) const;

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
};

// How the body travels: GET without one, PUT as an upload (so a redirect
// that keeps the method can rewind it), POST and anything else from memory.
// Each way sends the length in advance.
void setMethod(CURL* h, const HttpRequest& req, Exchange& ex) {
  const std::string_view body = req.body ? std::string_view(*req.body) : "";
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.method == "PUT") {
    ex.upload = body;
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &onUpload);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  if (req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// Empty header lines remove the ones libcurl would add by itself: we send
// no Content-Type and no Accept, and never wait for "100 Continue".
bool buildHeaders(const HttpRequest& req, HeaderList& headers) {
  bool ok = headers.add("Content-Type:") && headers.add("Accept:") &&
            headers.add("Expect:");
  if (ok && !req.token.empty()) {
    std::string auth = "Authorization: Bearer " + req.token;
    ok = headers.add(auth);
    WipeString(auth);
  }
  return ok;
}

Error CurlClient::configure(CURL* h, const HttpRequest& req, Exchange& ex,
                            HeaderList& headers, long timeoutMs) const {
  if (!buildHeaders(req, headers)) {
    return TransportError(req.method, req.url, "out of memory");
  }
  if (share_ != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  setMethod(h, req, ex);
  return Error();
}

Result<HttpResponse> CurlClient::Do(const Context& ctx,
                                    const HttpRequest& req) {
  Error err = checkUrl(req.method, req.url);
  if (err) return err;

  const Budget budget = exchangeBudget(ctx);
  if (budget.ms <= 0) {
    return TransportError(req.method, req.url, kDeadlineExceeded);
  }

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return TransportError(req.method, req.url, "out of memory");
  Exchange ex;
  ex.deadline = ctx.deadline;
  ex.handle = h.get();
  HeaderList headers;
  err = configure(h.get(), req, ex, headers, budget.ms);
  if (err) return err;

  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  const bool stoppedAtCap = ex.capped && rc == CURLE_WRITE_ERROR;
  if (rc != CURLE_OK && !stoppedAtCap && !ex.finalHeaders) {
    const bool deadlinePassed =
        (ctx.deadline && Clock::now() >= *ctx.deadline) ||
        (budget.deadlineFirst && rc == CURLE_OPERATION_TIMEDOUT);
    return TransportError(
        req.method, req.url,
        deadlinePassed ? kDeadlineExceeded : curl_easy_strerror(rc));
  }
  // A failure after the final reply's headers only cut its body short; the
  // bytes read so far are the body.
  HttpResponse resp;
  resp.status = static_cast<int>(status);
  resp.body = std::move(ex.reply);
  return resp;
}

std::atomic<HttpClient*>& testClient() {
  static std::atomic<HttpClient*> client{nullptr};
  return client;
}

}  // namespace

Error TransportError(std::string_view method, std::string_view url,
                     std::string_view cause) {
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return Errorf("%s %q: %s", word, url, cause);
}

HttpClient& SharedHttpClient() {
  if (HttpClient* t = testClient().load()) return *t;
  static CurlClient client;
  return client;
}

void SetHttpClientForTesting(HttpClient* client) { testClient().store(client); }

}  // namespace vault
