// HTTP/1.1 POST of form bodies over one kept-alive connection, on plain POSIX sockets.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kmp::core {

struct PostResult {
  bool ok = false;       // an answer arrived, whatever its status
  bool aborted = false;  // abandoned because should_abort() answered true
  long status = 0;       // HTTP status of the answer, 0 when there was none
  std::string reason;    // the answer's reason phrase ("Bad Request"), empty when none
  std::string error;     // what went wrong, when !ok
};

// Asked about every 100 ms while a post waits (looking up the host, connecting, sending, waiting
// for the answer);
// answering true abandons the post at once (the connection is then closed).
using AbortCheck = std::function<bool()>;

// Whether `value` can be sent as a header field value as it is: visible ASCII and inner spaces
// only, so that it can neither end the field nor add one.
bool is_header_field_value(const std::string &value);

// An address that a host name stands for, as a socket takes it.
struct ResolvedAddress {
  int family = 0, socktype = 0, protocol = 0;
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Looks up `host` for `port` (decimal): fills `addresses` and returns an empty text, or returns
// why it could not. It may block for long: the client runs it on a helper thread of its own, and
// waits for it only within the post's connect limit, asking the abort check as it waits. It must
// not use anything that its caller may destroy meanwhile.
using Resolver = std::function<std::string(const std::string &host, const std::string &port,
                                           std::vector<ResolvedAddress> &addresses)>;

// The system's resolver (getaddrinfo).
std::string system_resolve(const std::string &host, const std::string &port,
                           std::vector<ResolvedAddress> &addresses);

struct NameLookup;

// One kept-alive connection; one post at a time (not thread-safe). Only http:// URLs.
class HttpClient {
 public:
  HttpClient() = default;
  // Looks host names up with `resolver` (the system's when empty). Numeric addresses need none.
  explicit HttpClient(Resolver resolver);
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // POSTs `body` as application/x-www-form-urlencoded to `url`. The answer's body is discarded
  // and its status is not judged: only a failure to deliver the request and get an answer is an
  // error. Interim (1xx) answers are skipped whenever they come; a final answer that comes
  // before the body is all sent is taken as the answer. An answer with a sound status line gives
  // its status even when its framing is not well-formed (the connection is then closed).
  // Time-outs are in milliseconds (the connect one covers the name lookup too); 0 or less means
  // no limit. A non-empty `idempotency_key` goes out as the Idempotency-Key header, so that a
  // service can tell a repeated request from a new one (it must be a header field value: visible
  // ASCII only). A non-empty `run_end` goes out as the Kmp-Run-End header: how the run that
  // posts ended, on its tear-down's last group (a header field value too).
  PostResult post_form(const std::string &url, const std::string &body, long connect_timeout_ms,
                       long timeout_ms, const AbortCheck &should_abort = nullptr,
                       const std::string &idempotency_key = std::string(),
                       const std::string &run_end = std::string());

  // Drops the kept-alive connection WITHOUT writing to or shutting down its socket (in a forked
  // child the socket is shared with the parent): closes the fd only. The next post connects anew.
  void forget_connection() noexcept;

 private:
  PostResult post(const std::string &url, const std::string &body, long connect_timeout_ms,
                  long timeout_ms, const AbortCheck &should_abort,
                  const std::string &idempotency_key, const std::string &run_end);

  // The connection, -1 when none. Set as soon as its socket exists (before the connect is done)
  // and atomic, so that a child forked while another thread posts finds every socket to close.
  std::atomic<int> fd_{-1};
  std::string peer_;     // "host:port" that fd_ is connected to
  std::string scratch_;  // receive buffer, kept between posts
  Resolver resolver_;
  std::shared_ptr<NameLookup> lookup_;  // a name lookup that a post gave up waiting for
};

}  // namespace kmp::core
