#include "internal/utils/http/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/file_io.hpp"
#include "internal/base/log.hpp"
#include "internal/base/sys_text.hpp"
#include "internal/base/text.hpp"

namespace kestovan::http {
namespace {

using Clock = Context::Clock;

using text::EqualFold;

// The longest a transfer waits without a wake-up: libcurl wakes it earlier for socket
// activity and its own time limits, a cancellation through curl_multi_wakeup, and a deadline
// bounds the wait, so this only bounds how long one wait may be.
constexpr int kIdleWaitMs = 60 * 60 * 1000;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view StandardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

long Seconds(const char* name, long fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(raw, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0) {
    log::Printf("[HTTP] Ignoring invalid {}, using {}s", name, fallback);
    return fallback;
  }
  return value;
}

// The DNS and TLS session caches, shared by every transfer of the process.
class Share {
 public:
  static CURLSH* Get() {
    static Share* share = new Share();  // never destroyed: transfers may run until _exit
    return share->handle_;
  }

 private:
  Share() : handle_(curl_share_init()) {
    curl_share_setopt(handle_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(handle_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::mutex mu_[kLocks];
};

// The connection caches: each is a multi handle, whose cache keeps the connections its transfers
// leave open, with the easy handle its transfers run on. libcurl does not support one cache used
// by transfers on several threads at once (a finishing transfer still writes to its connection
// after handing it back, while a transfer of another thread may already have closed it), so a
// transfer takes a cache of its own and gives it back when it ends. Idle caches are kept, with
// their connections, for the next transfers, as many as a burst of parallel engine calls (one
// per replica of a services message) uses; beyond that a cache given back is closed.
struct Cache {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;  // with no option set while the cache is idle
};

class ConnectionCaches {
 public:
  static ConnectionCaches& Get() {
    static ConnectionCaches* caches = new ConnectionCaches();  // never destroyed, as Share
    return *caches;
  }

  // An idle cache (the one given back last), or a new one; a null member when libcurl has none.
  Cache Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Cache cache = idle_.back();
        idle_.pop_back();
        return cache;
      }
    }
    return Cache{curl_multi_init(), curl_easy_init()};
  }

  // `cache` holds no transfer any more.
  void GiveBack(Cache cache) {
    if (cache.multi != nullptr && cache.easy != nullptr) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kKeptIdle) {
        idle_.push_back(cache);
        return;
      }
    }
    if (cache.multi != nullptr) curl_multi_cleanup(cache.multi);
    if (cache.easy != nullptr) curl_easy_cleanup(cache.easy);
  }

 private:
  static constexpr size_t kKeptIdle = 128;
  std::mutex mu_;
  std::vector<Cache> idle_;  // guarded by mu_
};

// "Get", "Put": the operation names of transport errors.
std::string TitleMethod(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The URL as error texts show it: a query may carry a credential, so it is left out.
std::string UrlForErrors(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

Error TransportError(std::string_view method, std::string_view url, Error cause) {
  return Wrap(fmt::format("{} \"{}\"", TitleMethod(method), UrlForErrors(url)), std::move(cause));
}

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::string Part(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    curl_free(value);
    return out;
  }
};

// Where a redirect answer leads: the next URL when this client follows it, nullopt when the
// answer is final, or an error when the redirect is refused.
Result<std::optional<std::string>> NextHop(const Response& head, const std::string& url,
                                           Redirects policy) {
  if (policy == Redirects::kNone) return std::nullopt;
  if (head.status != 301 && head.status != 302 && head.status != 303 && head.status != 307 &&
      head.status != 308) {
    return std::nullopt;
  }
  std::optional<std::string> location = head.Header("Location");
  if (!location || location->empty()) return std::nullopt;
  CurlUrl current, next;
  if (curl_url_set(current.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(next.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(next.handle, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return Failf("failed to parse Location header {}", UrlForErrors(*location));
  }
  std::string scheme = next.Part(CURLUPART_SCHEME);
  if (policy == Redirects::kAnyHttp) {
    if (scheme != "http" && scheme != "https") {
      return Failf("redirect to unsupported protocol scheme \"{}\"", scheme);
    }
  } else if (scheme != current.Part(CURLUPART_SCHEME) ||
             !EqualFold(next.Part(CURLUPART_HOST), current.Part(CURLUPART_HOST)) ||
             next.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT) !=
                 current.Part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    return std::nullopt;  // another origin: the caller gets the redirect itself
  }
  return next.Part(CURLUPART_URL);
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Hop {
  const Context& ctx;
  const Request& request;
  const std::string& url;
  const StreamCallbacks* stream;

  Response head{};
  bool head_done = false;  // the final status line and headers arrived
  std::optional<std::string> next_url{};
  std::optional<Error> refused{};  // a redirect that may not be followed
  bool stopped = false;            // a callback asked to stop
  bool too_large = false;          // the answer outgrew the request's body limit
  std::exception_ptr exception{};  // thrown by a callback; rethrown once curl is out of the way
  off_t body_offset = 0;           // of the next body byte read from request.body_fd
  int body_read_error = 0;         // errno of a failed read of request.body_fd

  void EndOfHead() {
    if (head.reason.empty()) head.reason = StandardReason(head.status);
    head.url = url;
    head_done = true;
    auto next = NextHop(head, url, request.redirects);
    if (!next) {
      refused = next.error();
      return;
    }
    next_url = *next;
    if (!next_url && stream && stream->on_head && !stream->on_head(head)) stopped = true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    std::string_view line(data, size * count);
    try {
      if (line.starts_with("HTTP/")) {
        self->head = Response{};
        self->head_done = false;
        size_t space = line.find(' ');
        std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
        int status = 0;
        size_t i = 0;
        for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
          status = status * 10 + (rest[i] - '0');
        }
        self->head.status = status;
        self->head.reason = std::string(Trim(rest.substr(i)));
      } else if (Trim(line).empty()) {
        if (self->head.status >= 200 && !self->head_done) self->EndOfHead();
      } else if ((line.front() == ' ' || line.front() == '\t') && !self->head.headers.empty()) {
        self->head.headers.back().value += " ";
        self->head.headers.back().value += Trim(line);
      } else {
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
          self->head.headers.push_back({std::string(Trim(line.substr(0, colon))),
                                        std::string(Trim(line.substr(colon + 1)))});
        }
      }
    } catch (...) {
      self->exception = std::current_exception();
      return 0;
    }
    return (self->stopped || self->refused) ? 0 : size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    std::string_view piece(data, size * count);
    if (self->next_url) return piece.size();  // a redirect's own body is dropped
    try {
      if (self->stream) {
        if (self->stream->on_body && !self->stream->on_body(piece)) {
          self->stopped = true;
          return 0;
        }
      } else if (piece.size() > self->request.body_limit - self->head.body.size()) {
        self->too_large = true;
        return 0;
      } else {
        self->head.body.append(piece);
      }
    } catch (...) {
      self->exception = std::current_exception();
      return 0;
    }
    return piece.size();
  }

  // Reads the request body from request.body_fd, from where the last read stopped.
  static size_t OnRead(char* buffer, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Hop*>(self_ptr);
    while (true) {
      ssize_t n = ::pread(self->request.body_fd, buffer, size * count, self->body_offset);
      if (n >= 0) {
        self->body_offset += n;
        return static_cast<size_t>(n);
      }
      if (errno != EINTR) {
        self->body_read_error = errno;
        return CURL_READFUNC_ABORT;
      }
    }
  }

  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Hop*>(self_ptr)->ctx.Done() ? 1 : 0;
  }
};

// One transfer's handle, run through a connection cache it holds alone until it ends.
struct Easy {
  Cache cache = ConnectionCaches::Get().Take();
  CURL* handle = cache.easy;
  CURLM* multi = cache.multi;
  curl_slist* headers = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  // The handle goes back without the options of this transfer, which point at its buffers.
  ~Easy() {
    if (handle != nullptr) {
      if (multi != nullptr) curl_multi_remove_handle(multi, handle);
      curl_easy_reset(handle);
    }
    curl_slist_free_all(headers);
    ConnectionCaches::Get().GiveBack(cache);
  }
};

bool IsBodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// One exchange with one URL; redirects are the caller's business.
Result<> Perform(Hop& hop, const std::string& method, const Headers& headers,
                 const std::optional<std::string>& body) {
  const Request& request = hop.request;
  Easy easy;
  if (easy.handle == nullptr || easy.multi == nullptr) return Failf("cannot start a transfer");
  CURL* h = easy.handle;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, Share::Get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  auto connect = request.connect_timeout.value_or(ConnectTimeLimit());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  if (request.stall_timeout) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
  }
  if (!request.unix_socket_path.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, request.unix_socket_path.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
  if (!request.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, request.cert_file.c_str());
    if (!request.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, request.key_file.c_str());
  }

  static const std::string kNoBody;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body_fd >= 0 && IsBodyMethod(method)) {
    struct stat st {};
    if (::fstat(request.body_fd, &st) != 0) return Fail(OsError("fstat", "request body", errno));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Hop::OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (body || IsBodyMethod(method)) {
    const std::string& data = body ? *body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const Header& header : headers) {
    if (header.name.empty() || !ValidHeaderText(header.name) || !ValidHeaderText(header.value) ||
        header.name.find_first_of(":; \t") != std::string::npos) {
      return Failf("invalid header name or value for {}", text::Quote(header.name));
    }
    has_accept |= EqualFold(header.name, "Accept");
    has_expect |= EqualFold(header.name, "Expect");
    has_content_type |= EqualFold(header.name, "Content-Type");
    // "Name;" is libcurl's spelling of a header with an empty value; "Name:" would delete it.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    easy.headers = curl_slist_append(easy.headers, line.c_str());
  }
  // "Name:" removes a header libcurl would add on its own.
  if (!has_accept) easy.headers = curl_slist_append(easy.headers, "Accept:");
  if (!has_expect) easy.headers = curl_slist_append(easy.headers, "Expect:");
  if (!has_content_type) easy.headers = curl_slist_append(easy.headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);

  curl_multi_add_handle(easy.multi, h);
  // The wait below sleeps until the socket, libcurl's own timers or a cancellation wake it.
  const Context::CancelHook wake_on_cancel =
      hop.ctx.OnCancel([multi = easy.multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  while (true) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(easy.multi, &running); mc != CURLM_OK) {
      return Failf("{}", curl_multi_strerror(mc));
    }
    if (running == 0) break;
    if (hop.ctx.Done()) {
      cancelled = true;
      break;
    }
    int timeout_ms = kIdleWaitMs;
    if (auto left = hop.ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left).count() + 1;
      timeout_ms = static_cast<int>(std::min<long long>(timeout_ms, ms));
    }
    curl_multi_poll(easy.multi, nullptr, 0, timeout_ms, nullptr);
  }
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(easy.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  if (hop.exception) std::rethrow_exception(hop.exception);
  if (hop.refused) return Fail(*hop.refused);
  if (hop.body_read_error != 0) return Fail(OsError("read", "request body", hop.body_read_error));
  if (hop.stopped) return {};
  if (hop.too_large) {
    return Failf("answer body exceeds the limit of {} bytes", hop.request.body_limit);
  }
  if (cancelled || (code == CURLE_ABORTED_BY_CALLBACK && hop.ctx.Done())) {
    return Fail(hop.ctx.Err().value_or(Context::Canceled()));
  }
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(code);
    // A connect time limit or a stalled transfer: a time-out like an ended deadline.
    if (code == CURLE_OPERATION_TIMEDOUT) return Fail(Error(detail, ErrorKind::kTimeout));
    return Fail(Error(detail));
  }
  if (!hop.head_done) return Failf("no answer");
  return {};
}

Result<Response> Run(const Context& caller, const Request& request, const StreamCallbacks* stream) {
  Context ctx = caller;
  Context::CancelFunc release = [] {};
  if (request.timeout.count() > 0)
    std::tie(ctx, release) = Context::WithTimeout(caller, request.timeout);
  struct Release {
    Context::CancelFunc& fn;
    ~Release() { fn(); }
  } release_guard{release};

  std::string method = request.method;
  std::string url = request.url;
  Headers headers = request.headers;
  std::optional<std::string> body = request.body;
  for (int redirects = 0;; ++redirects) {
    Hop hop{ctx, request, url, stream};
    if (auto done = Perform(hop, method, headers, body); !done) {
      return Fail(TransportError(method, url, done.error()));
    }
    if (!hop.next_url) return std::move(hop.head);
    if (redirects >= request.max_redirects) {
      return Fail(
          TransportError(method, url, Errorf("stopped after {} redirects", request.max_redirects)));
    }
    url = *hop.next_url;
    int status = hop.head.status;
    if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const Header& h) { return EqualFold(h.name, "Content-Type"); });
    }
  }
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string Response::Status() const {
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

Result<Response> Do(const Context& ctx, const Request& request) {
  return Run(ctx, request, nullptr);
}

Result<Response> DoStreaming(const Context& ctx, const Request& request,
                             const StreamCallbacks& callbacks) {
  return Run(ctx, request, &callbacks);
}

Result<> DownloadFile(const std::string& url, const std::string& path, const Context& ctx) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(OsError("open", path, errno));
  std::optional<Error> failure;
  StreamCallbacks callbacks{
      .on_head =
          [&](const Response& head) {
            if (head.status < 200 || head.status > 299) {
              failure = Errorf("bad status: {}", head.Status());
              return false;
            }
            return true;
          },
      .on_body =
          [&](std::string_view piece) {
            if (int error_number = WriteAll(fd.get(), piece); error_number != 0) {
              failure = OsError("write", path, error_number);
              return false;
            }
            return true;
          },
  };
  Request request{
      .url = url, .redirects = Redirects::kAnyHttp, .stall_timeout = RequestTimeLimit()};
  auto result = DoStreaming(ctx, request, callbacks);
  const int close_error = fd.Close();
  if (!result) return Fail(result.error());
  if (failure) return Fail(*failure);
  if (close_error != 0) return Fail(OsError("close", path, close_error));
  return {};
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::chrono::seconds RequestTimeLimit() {
  static const std::chrono::seconds value{Seconds("KESTOVAN_REQUEST_TIMEOUT_SECONDS", 60)};
  return value;
}

std::chrono::seconds ConnectTimeLimit() {
  static const std::chrono::seconds value{Seconds("KESTOVAN_CONNECT_TIMEOUT_SECONDS", 10)};
  return value;
}

}  // namespace kestovan::http
