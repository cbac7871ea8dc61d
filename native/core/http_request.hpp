// The request of an HTTP client: the http:// URL taken apart, the head written, and the exchange
// of one request and its answer on a connected socket.
#pragma once

#include "core/http_client.hpp"
#include "core/http_pacer.hpp"

#include <cstddef>
#include <string>

namespace kmp::core::http {

struct Target {
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // decimal
  std::string authority;  // as written in the URL: the Host header
  std::string path;       // the request target
  std::string peer() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

// `url` taken apart; false, with why in `error`, when it is no http:// URL this client can post to.
bool parse_http_url(const std::string &url, Target &t, std::string &error);

// The head of a form POST of `body_size` bytes to `t`, with the Idempotency-Key and Kmp-Run-End
// headers when those are not empty (both already known to be header field values).
std::string request_head(const Target &t, size_t body_size, const std::string &idempotency_key,
                         const std::string &run_end);

// Sends the request and reads its answer into `result`, through `buffer` (the receive buffer).
// `reusable`: the connection may carry another request.
Step exchange(int fd, const std::string &head, const std::string &body, std::string &buffer,
              const std::string &peer, Pacer &pacer, PostResult &result, bool &reusable);

}  // namespace kmp::core::http
