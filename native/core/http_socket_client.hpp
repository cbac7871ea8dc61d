// HTTP/1.1 POST of form bodies over one kept-alive connection, on plain POSIX sockets.
#pragma once

#include <functional>
#include <string>

namespace kmp::core {

// While the libcurl client still sits beside this one, both declare PostResult and AbortCheck; the
// inline namespace keeps the two apart in a file that includes both headers. It goes away when
// this header becomes the only HTTP client.
inline namespace socket_http {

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

// One kept-alive connection; one post at a time (not thread-safe). Only http:// URLs.
class SocketHttpClient {
 public:
  SocketHttpClient() = default;
  ~SocketHttpClient();
  SocketHttpClient(const SocketHttpClient &) = delete;
  SocketHttpClient &operator=(const SocketHttpClient &) = delete;

  // POSTs `body` as application/x-www-form-urlencoded to `url`. The answer's body is discarded
  // and its status is not judged: only a failure to deliver the request and get an answer is an
  // error. Time-outs are in milliseconds; 0 or less means no limit.
  PostResult post_form(const std::string &url, const std::string &body, long connect_timeout_ms,
                       long timeout_ms, const AbortCheck &should_abort = nullptr);

  // Drops the kept-alive connection WITHOUT writing to or shutting down its socket (in a forked
  // child the socket is shared with the parent): closes the fd only. The next post connects anew.
  void forget_connection() noexcept;

 private:
  PostResult post(const std::string &url, const std::string &body, long connect_timeout_ms,
                  long timeout_ms, const AbortCheck &should_abort);

  int fd_ = -1;          // the kept-alive connection, -1 when none
  std::string peer_;     // "host:port" that fd_ is connected to
  std::string scratch_;  // receive buffer, kept between posts
};

}  // namespace socket_http
}  // namespace kmp::core
