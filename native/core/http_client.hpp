// HTTP POST of form bodies over one reused connection.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kmp::core {

// Process-wide libcurl set-up; call once while the process is still single-threaded (module load).
void http_global_init();

struct PostResult {
  bool ok = false;       // an answer arrived, whatever its status
  bool aborted = false;  // abandoned because should_abort() answered true
  long status = 0;       // HTTP status of the answer, 0 when there was none
  std::string reason;    // the answer's reason phrase ("Bad Request"), empty when none
  std::string error;     // what went wrong, when !ok
};

// Asked about every 100 ms while a post waits (connecting, sending, waiting for the answer);
// answering true abandons the post at once (the connection is then closed).
using AbortCheck = std::function<bool()>;

// One kept-alive connection; one post at a time (not thread-safe).
class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // POSTs `body` as application/x-www-form-urlencoded to `url` (http:// only). The answer's body
  // is discarded and its status is not judged: only a failure to deliver the request and get an
  // answer is an error. Time-outs are in milliseconds; `timeout_ms` bounds the whole post.
  PostResult post_form(const std::string &url, const std::string &body, long connect_timeout_ms,
                       long timeout_ms, const AbortCheck &should_abort = nullptr);

  // Drops the kept-alive connection WITHOUT writing to or shutting down its socket (in a forked
  // child the socket is shared with the parent): close the fd only. The next post connects anew.
  void forget_connection() noexcept;

 private:
  static constexpr int kMaxSockets = 4;

  bool set_up(std::string &error);
  void release_handles() noexcept;
  bool remember_socket(int fd) noexcept;
  bool forget_socket(int fd) noexcept;

  static curl_socket_t open_socket(void *self, curlsocktype purpose, curl_sockaddr *address);
  static int close_socket(void *self, curl_socket_t fd);
  static size_t on_header(char *data, size_t size, size_t count, void *self);

  CURLM *multi_ = nullptr;
  CURL *easy_ = nullptr;
  curl_slist *headers_ = nullptr;
  // The sockets libcurl opened through us and has not closed yet. Lock-free, so that a forked
  // child reads a consistent set whatever another thread of the parent was doing.
  std::atomic<int> sockets_[kMaxSockets] = {-1, -1, -1, -1};
  std::string reason_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace kmp::core
