#include "core/http_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kmp::core {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAbortCheckInterval = std::chrono::milliseconds(100);

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

bool is_http_url(const std::string &url) {
  static const char kScheme[] = "http://";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Sets every option in turn and keeps the first failure.
struct Options {
  CURL *easy;
  CURLcode rc = CURLE_OK;
  template <typename T>
  Options &set(CURLoption option, T value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    return *this;
  }
};

// Takes the easy handle out of the multi handle however the post ends. Taken out before its
// transfer is complete, the connection is closed.
struct Attached {
  CURLM *multi;
  CURL *easy;
  ~Attached() { curl_multi_remove_handle(multi, easy); }
};

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() { release_handles(); }

void HttpClient::release_handles() noexcept {
  if (easy_ && multi_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  if (headers_) curl_slist_free_all(headers_);
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
}

bool HttpClient::remember_socket(int fd) noexcept {
  for (auto &slot : sockets_) {
    int expected = -1;
    if (slot.compare_exchange_strong(expected, fd)) return true;
  }
  return false;
}

bool HttpClient::forget_socket(int fd) noexcept {
  for (auto &slot : sockets_) {
    int expected = fd;
    if (slot.compare_exchange_strong(expected, -1)) return true;
  }
  return false;
}

curl_socket_t HttpClient::open_socket(void *self, curlsocktype, curl_sockaddr *address) {
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  // Untracked (never expected: one connection at a time), the socket still works; only a forked
  // child could then not close its copy.
  static_cast<HttpClient *>(self)->remember_socket(fd);
  return fd;
}

int HttpClient::close_socket(void *self, curl_socket_t fd) {
  static_cast<HttpClient *>(self)->forget_socket(fd);
  return close(fd);
}

size_t HttpClient::on_header(char *data, size_t size, size_t count, void *self) {
  size_t n = size * count;
  if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    // Status line: "HTTP/1.1 404 Not Found\r\n". A later one (after 100 Continue) replaces it.
    std::string &reason = static_cast<HttpClient *>(self)->reason_;
    reason.clear();
    const char *end = data + n;
    const char *p = static_cast<const char *>(std::memchr(data, ' ', n));
    if (p) p = static_cast<const char *>(std::memchr(p + 1, ' ', (size_t)(end - p - 1)));
    if (p) {
      ++p;
      while (end > p && (end[-1] == '\r' || end[-1] == '\n')) --end;
      reason.assign(p, (size_t)(end - p));
    }
  }
  return n;
}

bool HttpClient::set_up(std::string &error) {
  release_handles();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  // An empty "Expect:" stops curl from waiting for 100-continue on bodies above 1 KiB.
  curl_slist *list = curl_slist_append(nullptr, "Expect:");
  curl_slist *full = list ? curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded")
                          : nullptr;
  headers_ = full ? full : list;
  if (!multi_ || !easy_ || !full) {
    release_handles();
    error = "could not set up an HTTP connection: out of memory";
    return false;
  }
  Options o{easy_};
  o.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TCP_NODELAY, 1L)
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1)
      .set(CURLOPT_HTTPHEADER, headers_)
      .set(CURLOPT_WRITEFUNCTION, &discard)
      .set(CURLOPT_HEADERFUNCTION, &HttpClient::on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void *>(this))
      .set(CURLOPT_OPENSOCKETFUNCTION, &HttpClient::open_socket)
      .set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(this))
      .set(CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::close_socket)
      .set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(this))
      .set(CURLOPT_ERRORBUFFER, errbuf_);
#if LIBCURL_VERSION_NUM >= 0x075500
  o.set(CURLOPT_PROTOCOLS_STR, "http");
#else
  o.set(CURLOPT_PROTOCOLS, (long)CURLPROTO_HTTP);
#endif
  if (o.rc != CURLE_OK) {
    error = curl_easy_strerror(o.rc);
    release_handles();
    return false;
  }
  return true;
}

void HttpClient::forget_connection() noexcept {
  for (auto &slot : sockets_) {
    int fd = slot.exchange(-1);
    if (fd >= 0) close(fd);
  }
  // The handles are let go without libcurl's clean-up: in a forked child another thread of the
  // parent may have been inside them, and their clean-up could act on the connection. What they
  // hold is a few KiB, once per fork.
  easy_ = nullptr;
  multi_ = nullptr;
  headers_ = nullptr;
}

PostResult HttpClient::post_form(const std::string &url, const std::string &body,
                                 long connect_timeout_ms, long timeout_ms,
                                 const AbortCheck &should_abort) {
  PostResult result;
  if (!is_http_url(url)) {
    result.error = "only http:// URLs are supported, not '" + url + "'";
    return result;
  }
  if (!easy_ && !set_up(result.error)) return result;
  errbuf_[0] = '\0';
  reason_.clear();
  Options o{easy_};
  o.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_POSTFIELDS, body.data())
      .set(CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size())
      .set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms)
      .set(CURLOPT_TIMEOUT_MS, timeout_ms);
  if (o.rc != CURLE_OK) {
    result.error = curl_easy_strerror(o.rc);
    return result;
  }
  CURLMcode mc = curl_multi_add_handle(multi_, easy_);
  if (mc != CURLM_OK) {
    result.error = curl_multi_strerror(mc);
    return result;
  }
  Attached attached{multi_, easy_};

  CURLcode done = CURLE_OK;
  bool finished = false;
  auto next_check = Clock::now() + kAbortCheckInterval;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      result.error = curl_multi_strerror(mc);
      return result;
    }
    int left = 0;
    while (CURLMsg *msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || !running) break;
    int wait_ms = (int)kAbortCheckInterval.count();
    if (should_abort) {
      auto now = Clock::now();
      if (now >= next_check) {
        next_check = now + kAbortCheckInterval;
        if (should_abort()) {
          result.aborted = true;
          result.error = "abandoned before the answer arrived";
          return result;  // `attached` takes the unfinished transfer out: its connection closes
        }
      }
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count();
      wait_ms = (int)std::clamp<long long>(until, 1, wait_ms);
    }
    mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      result.error = curl_multi_strerror(mc);
      return result;
    }
  }
  if (!finished) {
    result.error = "the transfer ended without a result";
    return result;
  }
  if (done != CURLE_OK) {
    if (done == CURLE_OPERATION_TIMEDOUT) {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
      result.error = connected ? "timed out after " + std::to_string(timeout_ms) + " ms"
                               : "connect timed out after " + std::to_string(connect_timeout_ms) + " ms";
    } else {
      result.error = curl_easy_strerror(done);
      long os_errno = 0;
      curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno) {
        result.error += ": ";
        result.error += std::strerror((int)os_errno);  // "Connection refused", ...
      }
    }
    if (errbuf_[0] && result.error != errbuf_) {
      result.error += " (";
      result.error += errbuf_;
      result.error += ")";
    }
    return result;
  }
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &result.status);
  result.reason = reason_;
  result.ok = true;
  return result;
}

}  // namespace kmp::core
