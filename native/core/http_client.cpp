#include "core/http_client.hpp"

#include "core/http_answer.hpp"
#include "core/http_connection.hpp"
#include "core/http_pacer.hpp"
#include "core/http_request.hpp"

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace kmp::core {

namespace {

constexpr size_t kReceiveBufferBytes = size_t{64} * 1024;

}  // namespace

using http::Pacer;
using http::printable;
using http::Step;
using http::Target;

HttpClient::HttpClient(Resolver resolver) : resolver_(std::move(resolver)) {}

HttpClient::~HttpClient() { forget_connection(); }

void HttpClient::forget_connection() noexcept {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

PostResult HttpClient::post_form(const std::string &url, const std::string &body,
                                 long connect_timeout_ms, long timeout_ms,
                                 const AbortCheck &should_abort, const std::string &idempotency_key,
                                 const std::string &run_end) {
  try {
    return post(url, body, connect_timeout_ms, timeout_ms, should_abort, idempotency_key, run_end);
  } catch (...) {  // from the abort check, or out of memory: the connection is in an unknown state
    forget_connection();
    throw;
  }
}

PostResult HttpClient::post(const std::string &url, const std::string &body,
                            long connect_timeout_ms, long timeout_ms,
                            const AbortCheck &should_abort, const std::string &idempotency_key,
                            const std::string &run_end) {
  PostResult result;
  Target target;
  if (!http::parse_http_url(url, target, result.error)) return result;
  if (!is_header_field_value(idempotency_key)) {
    result.error = "the idempotency key '" + printable(idempotency_key) +
                   "' is not a header field value";
    return result;
  }
  if (!is_header_field_value(run_end)) {
    result.error = "the run end '" + printable(run_end) + "' is not a header field value";
    return result;
  }
  Pacer pacer(connect_timeout_ms, timeout_ms, should_abort);
  const std::string peer = target.peer();
  // Built once: a post again on a fresh connection is the same request, under the same key.
  const std::string head = http::request_head(target, body.size(), idempotency_key, run_end);
  if (fd_ >= 0 && (peer_ != peer || !http::looks_alive(fd_))) forget_connection();
  if (scratch_.size() != kReceiveBufferBytes) scratch_.resize(kReceiveBufferBytes);

  for (bool first_attempt = true;; first_attempt = false) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      Step opened = http::open_connection(target.host, target.port, peer, pacer, lookup_, resolver_,
                                          fd_, result.error);
      if (opened != Step::Done) {
        result.aborted = opened == Step::Aborted;
        return result;
      }
      peer_ = peer;
    }
    bool reusable = false;
    Step step = http::exchange(fd_, head, body, scratch_, peer, pacer, result, reusable);
    if (step != Step::Done || !reusable) forget_connection();
    // A kept-alive connection the server had closed before our request: once more, on a new one.
    if (step == Step::PeerGone && reused && first_attempt) {
      result.error.clear();
      continue;
    }
    result.aborted = step == Step::Aborted;
    return result;
  }
}

}  // namespace kmp::core
