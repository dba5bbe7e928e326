// The real HTTP client, on libcurl. Each exchange gets its own easy handle;
// one share handle per client keeps the connection cache, DNS cache and TLS
// sessions, so the calls of one synchronisation reuse their connection.
// libcurl is loaded at a client's first exchange, that is at the first
// server call: a process that never calls a server never loads it nor the
// thirty-odd libraries it needs.
#include "internal/sync/http.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/sync/curl_api.h"
#include "internal/base/secret.h"
#include "internal/base/unicode.h"

namespace vault {
namespace {

using Clock = std::chrono::steady_clock;

// The loaded libcurl. Everything here that calls it runs only after a
// client has loaded it without error, so looking it up again cannot fail.
const CurlApi& lib() {
  static const CurlApi* const api = *LoadCurl();
  return *api;
}

constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";
constexpr long kMaxRedirects = 10;

bool isRedirectStatus(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// What one exchange collects through libcurl's callbacks.
struct Exchange {
  std::string reply;
  // The body reached kMaxReplyBytes and more was offered: the transfer was
  // stopped on purpose, which is not a failure.
  bool capped = false;

  // Status of the header block being received, and whether that block is
  // complete and not informational (1xx): once the reply's headers have
  // arrived, a later failure only cuts the body short.
  long blockStatus = 0;
  bool finalHeaders = false;

  std::string_view upload;
  size_t uploadPos = 0;

  const Context* ctx = nullptr;
  CURL* handle = nullptr;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->blockStatus = 0;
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
  } else if (line == "\r\n" || line == "\n") {
    // Informational replies (1xx) are followed by the real one.
    ex->finalHeaders = ex->blockStatus >= 200;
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
    lib().curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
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

// Ends a stalled exchange as soon as the caller's deadline passes, not only
// when data moves.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx != nullptr && ex->ctx->done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { lib().curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { lib().curl_url_cleanup(h); }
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
    lib().curl_slist_free_all(list);
  }
  bool add(const std::string& line) { return add(line.c_str()); }
  // A secret's bytes are followed by a NUL, as libcurl takes them.
  bool add(const SecretString& line) { return add(line.Reveal().data()); }
  bool add(const char* line) {
    curl_slist* next = lib().curl_slist_append(list, line);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Why libcurl must not be given url, or empty: it refuses what libcurl
// would otherwise guess at or accept, a URL without a scheme (libcurl would
// assume http) and schemes other than http(s).
std::string urlProblem(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> h(lib().curl_url());
  if (!h) return "out of memory";
  CURLUcode rc = lib().curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return lib().curl_url_strerror(rc);
  char* scheme = nullptr;
  rc = lib().curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return lib().curl_url_strerror(rc);
  const std::string s = scheme;
  lib().curl_free(scheme);
  if (s != "http" && s != "https") {
    return "unsupported protocol scheme \"" + s + "\"";
  }
  return "";
}

// The part of url named by part; empty when it has none or cannot be read.
std::string urlPart(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> h(lib().curl_url());
  if (!h ||
      lib().curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "";
  char* v = nullptr;
  if (lib().curl_url_get(h.get(), part, &v, 0) != CURLUE_OK || v == nullptr)
    return "";
  std::string out = v;
  lib().curl_free(v);
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") &&
         host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A plain http URL to another machine carries the auth key of every login
// in the clear: the warning for it, or "" when url is not one.
std::string cleartextWarning(const std::string& url) {
  if (urlPart(url, CURLUPART_SCHEME) != "http") return "";
  if (isLoopbackHost(urlPart(url, CURLUPART_HOST))) return "";
  std::string server = "http://" + urlPart(url, CURLUPART_HOST);
  if (std::string port = urlPart(url, CURLUPART_PORT); !port.empty()) {
    server += ":" + port;
  }
  return Sprintf(
      "the server %s is plain http: the auth key travels "
      "unencrypted",
      ServerText(server));
}

// The time one exchange may take: the exchange limit, or less when the
// caller's deadline comes first. ms <= 0 means the deadline has passed.
struct Budget {
  long ms = 0;
  bool deadlineFirst = false;
};
Budget exchangeBudget(const Context& ctx, Clock::duration limit) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  Budget b{static_cast<long>(duration_cast<milliseconds>(limit).count())};
  b.ms = std::max(b.ms, 1L);
  if (!ctx.deadline) return b;
  const auto left = duration_cast<milliseconds>(*ctx.deadline - Clock::now());
  if (left.count() < b.ms) {
    b.ms = static_cast<long>(left.count());
    b.deadlineFirst = true;
  }
  return b;
}

// One request of an exchange: the original, or one made by following a
// redirect.
struct Hop {
  std::string method;
  std::string url;
  std::string_view token;
  std::optional<std::string_view> body;
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpClientOptions options)
      : options_(std::move(options)) {}
  ~CurlClient() override {
    if (share_ != nullptr) lib().curl_share_cleanup(share_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override;

 private:
  // Loads libcurl and makes the share handle; once per client, at its
  // first exchange.
  void start() {
    Result<const CurlApi*> api = LoadCurl();
    if (!api.ok()) {
      loadError_ = api.error();
      return;
    }
    lib().curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = lib().curl_share_init();
    if (share_ == nullptr) return;
    lib().curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    lib().curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    lib().curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    lib().curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    lib().curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib().curl_share_setopt(share_, CURLSHOPT_SHARE,
                            CURL_LOCK_DATA_SSL_SESSION);
  }
  // Once for the life of the client, however many servers it is pointed
  // at: the user needs to hear it once per run.
  void warnIfCleartext(const std::string& url) {
    std::string warning = cleartextWarning(url);
    if (warning.empty()) return;
    std::call_once(cleartextWarned_, [&] { Warn(options_.warn, warning); });
  }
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
  Error configure(CURL* h, const Hop& hop, Exchange& ex, HeaderList& headers,
                  long timeoutMs) const;

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  HttpClientOptions options_;
  std::once_flag started_;
  std::once_flag cleartextWarned_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
  Error loadError_;  // why libcurl could not be used; every call reports it
};

// Every body goes out through the read callback with its length announced,
// and there is deliberately no way to rewind it. libcurl silently sends a
// request again when a reused connection dies before any reply; with a body
// already sent, that could apply a change twice (a password change whose
// reply was lost would then be refused as a wrong password), so such a
// resend fails instead. A request the dead connection never carried is
// still sent on a fresh one.
void setMethod(CURL* h, const Hop& hop, Exchange& ex) {
  if (hop.method == "GET" && !hop.body) {
    lib().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  ex.upload = hop.body.value_or("");
  lib().curl_easy_setopt(h, CURLOPT_READFUNCTION, &onUpload);
  lib().curl_easy_setopt(h, CURLOPT_READDATA, &ex);
  const auto size = static_cast<curl_off_t>(ex.upload.size());
  if (hop.method == "PUT") {
    lib().curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    lib().curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    return;
  }
  lib().curl_easy_setopt(h, CURLOPT_POST, 1L);
  lib().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, size);
  if (hop.method != "POST") {
    lib().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// Empty header lines remove the ones libcurl would add by itself: we send
// no Content-Type and no Accept, and never wait for "100 Continue".
bool buildHeaders(const Hop& hop, HeaderList& headers) {
  bool ok = headers.add("Content-Type:") && headers.add("Accept:") &&
            headers.add("Expect:");
  if (ok && !hop.token.empty()) {
    constexpr std::string_view kBearer = "Authorization: Bearer ";
    SecretString auth =
        SecretString::WithCapacity(kBearer.size() + hop.token.size());
    auth.append(kBearer);
    auth.append(hop.token);
    ok = headers.add(auth);
  }
  if (hop.headers == nullptr) return ok;
  for (const auto& [name, value] : *hop.headers) {
    if (ok) ok = headers.add(name + ": " + value);
  }
  return ok;
}

// A line break in a header would end it and start another of the
// sender's making.
std::string headerProblem(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos ||
        name.empty() || name.find(':') != std::string::npos) {
      return "malformed header " + Quote(name);
    }
  }
  return "";
}

// Scheme, host and port of an absolute URL, default port filled in; empty
// when it cannot be read.
std::string origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> h(lib().curl_url());
  if (!h ||
      lib().curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return "";
  std::string out;
  for (const CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (lib().curl_url_get(h.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK)
      return "";
    out += v;
    out += '\n';
    lib().curl_free(v);
  }
  return out;
}

// The request that follows a redirect reply, as browsers and Go's client
// make it: 301, 302 and 303 turn anything but GET and HEAD into a GET
// without a body, 307 and 308 repeat the request as it was; the bearer
// token goes only to the same scheme, host and port.
Hop nextHop(const Hop& hop, long status, std::string location) {
  Hop next = hop;
  if (status != 307 && status != 308 && hop.method != "GET" &&
      hop.method != "HEAD") {
    next.method = "GET";
    next.body.reset();
  }
  if (origin(location) != origin(hop.url)) next.token = "";
  next.url = std::move(location);
  return next;
}

Error CurlClient::configure(CURL* h, const Hop& hop, Exchange& ex,
                            HeaderList& headers, long timeoutMs) const {
  if (!buildHeaders(hop, headers)) return Errorf("out of memory");
  if (share_ != nullptr) lib().curl_easy_setopt(h, CURLOPT_SHARE, share_);
  lib().curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // The path goes out as written: no dot segments removed.
  lib().curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  lib().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed in Do, so that only the statuses that mean one
  // are followed (libcurl would follow any 3xx with a Location, 304
  // included) and the request is rebuilt the way HTTP clients agree on.
  lib().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  lib().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  lib().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  lib().curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  lib().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  lib().curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  lib().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  lib().curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  lib().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  lib().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  lib().curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  setMethod(h, hop, ex);
  return Error();
}

Result<HttpResponse> CurlClient::Do(const Context& ctx,
                                    const HttpRequest& req) {
  std::call_once(started_, [this] { start(); });
  if (loadError_)
    return TransportError(req.method, req.url, loadError_.message());
  if (std::string bad = urlProblem(req.url); !bad.empty()) {
    return TransportError(req.method, req.url, bad);
  }
  warnIfCleartext(req.url);

  const Budget budget = exchangeBudget(ctx, options_.exchangeLimit);
  if (budget.ms <= 0) {
    return TransportError(req.method, req.url, kDeadlineExceeded);
  }
  // One limit covers the whole exchange, redirects included.
  const Clock::time_point until =
      Clock::now() + std::chrono::milliseconds(budget.ms);
  auto fail = [&](std::string_view cause) {
    return TransportError(req.method, req.url, cause);
  };

  if (std::string bad = headerProblem(req); !bad.empty()) {
    return TransportError(req.method, req.url, bad);
  }
  Hop hop{req.method, req.url, req.token,
          req.body ? std::optional<std::string_view>(*req.body) : std::nullopt,
          &req.headers};
  for (long redirects = 0;; ++redirects) {
    const long left =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              until - Clock::now())
                              .count());
    if (ctx.done()) return fail(kDeadlineExceeded);
    if (left <= 0) {
      return fail(budget.deadlineFirst
                      ? kDeadlineExceeded
                      : lib().curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
    std::unique_ptr<CURL, EasyDeleter> h(lib().curl_easy_init());
    if (!h) return fail("out of memory");
    Exchange ex;
    ex.ctx = &ctx;
    ex.handle = h.get();
    HeaderList headers;
    if (Error err = configure(h.get(), hop, ex, headers, left)) {
      return fail(err.message());
    }

    const CURLcode rc = lib().curl_easy_perform(h.get());
    long status = 0;
    lib().curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    const bool stoppedAtCap = ex.capped && rc == CURLE_WRITE_ERROR;
    if (rc != CURLE_OK && !stoppedAtCap) {
      // A time limit that ends the exchange is reported as such even when
      // the reply's headers had arrived: the part of the body read by then
      // is no reply, and decoding it would only blame the JSON.
      const bool deadlinePassed =
          ctx.done() ||
          (budget.deadlineFirst && rc == CURLE_OPERATION_TIMEDOUT);
      if (deadlinePassed) return fail(kDeadlineExceeded);
      if (rc == CURLE_OPERATION_TIMEDOUT)
        return fail(lib().curl_easy_strerror(rc));
      // The connection died after the body went out and the resend was
      // refused (see setMethod): what happened is that no reply came.
      if (!ex.finalHeaders) {
        return fail(lib().curl_easy_strerror(
            rc == CURLE_SEND_FAIL_REWIND ? CURLE_GOT_NOTHING : rc));
      }
    }
    char* location = nullptr;
    lib().curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
    if (!isRedirectStatus(status) || location == nullptr) {
      // A failure after the reply's headers only cut its body short; the
      // bytes read so far are the body.
      HttpResponse resp;
      resp.status = static_cast<int>(status);
      resp.body = std::move(ex.reply);
      return resp;
    }
    if (redirects == kMaxRedirects) {
      return fail("stopped after " + std::to_string(kMaxRedirects) +
                  " redirects");
    }
    std::string target = location;
    if (std::string bad = urlProblem(target); !bad.empty()) return fail(bad);
    // A request goes only where the user pointed it: another host or port
    // could collect the auth key of a login, and a step down from https to
    // http would send it in the clear.
    if (origin(target) != origin(hop.url)) {
      return fail("refusing redirect from " + hop.url + " to " +
                  ServerText(target));
    }
    hop = nextHop(hop, status, std::move(target));
  }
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

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace vault
