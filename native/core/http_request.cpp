#include "core/http_request.hpp"

#include "core/http_answer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace kmp::core {

bool is_header_field_value(const std::string &value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

namespace http {

namespace {

bool parse_port(std::string_view text, std::string &port) {
  if (text.empty()) {
    port = "80";
    return true;
  }
  if (text.size() > 5) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = std::to_string(value);
  return true;
}

// "host:port" or "[v6 address]:port" into its host and port texts (the port may be empty).
bool split_authority(std::string_view authority, std::string_view &host, std::string_view &port) {
  if (authority.empty() || authority.front() != '[') {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    return true;
  }
  size_t close = authority.find(']');
  if (close == std::string_view::npos ||
      (close + 1 < authority.size() && authority[close + 1] != ':'))
    return false;
  host = authority.substr(1, close - 1);
  if (close + 1 < authority.size()) port = authority.substr(close + 2);
  return true;
}

// What follows "http://": where to connect, and what to ask for there.
bool parse_http_target(const std::string &url, std::string_view rest, Target &t,
                       std::string &error) {
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) {
    error = "a user name or password in the URL is not supported";
    return false;
  }
  std::string_view host, port;
  if (!split_authority(authority, host, port)) {
    error = "malformed IPv6 address in the URL '" + printable(url) + "'";
    return false;
  }
  if (host.empty()) {
    error = "the URL '" + printable(url) + "' has no host";
    return false;
  }
  if (!parse_port(port, t.port)) {
    error = "invalid port '" + printable(port) + "' in the URL '" + printable(url) + "'";
    return false;
  }
  t.host.assign(host);
  std::transform(t.host.begin(), t.host.end(), t.host.begin(), http::ascii_lower);
  t.authority.assign(authority);
  t.path = path.empty() || path.front() != '/' ? "/" : "";
  t.path.append(path);
  return true;
}

}  // namespace

bool parse_http_url(const std::string &url, Target &t, std::string &error) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      error = "the URL '" + printable(url) + "' contains a space or a control character";
      return false;
    }
  }
  size_t sep = url.find("://");
  if (sep == std::string::npos) {
    error = "'" + printable(url) + "' is not an http:// URL";
    return false;
  }
  std::string_view scheme(url.data(), sep);
  if (!iequals(scheme, "http")) {
    error = "unsupported URL scheme '" + printable(scheme) + "' in '" + printable(url) +
            "': only http:// URLs are supported";
    return false;
  }
  return parse_http_target(url, std::string_view(url).substr(sep + 3), t, error);
}

std::string request_head(const Target &t, size_t body_size, const std::string &idempotency_key,
                         const std::string &run_end) {
  std::string head;
  head.reserve(200 + t.path.size() + t.authority.size() + idempotency_key.size() + run_end.size());
  head += "POST ";
  head += t.path;
  head += " HTTP/1.1\r\nHost: ";
  head += t.authority;
  head += "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
  head += std::to_string(body_size);
  if (!idempotency_key.empty()) {
    head += "\r\nIdempotency-Key: ";
    head += idempotency_key;
  }
  if (!run_end.empty()) {
    head += "\r\nKmp-Run-End: ";
    head += run_end;
  }
  head += "\r\n\r\n";
  return head;
}

namespace {

// The answer as it comes in, while the request is still being sent and after.
struct Answer {
  http::AnswerParser parser;
  bool surplus = false;  // bytes past its end: the connection is unfit for another request
  bool closed = false;   // the peer closed its side (or reset the connection)
  int recv_error = 0;

  // Hands what arrived to the parser; false when nothing could be read.
  bool absorb(int fd, std::string &buffer) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      size_t used = parser.feed(buffer.data(), (size_t)n);
      surplus = parser.done() && used < (size_t)n;
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    closed = true;
    recv_error = n < 0 ? errno : 0;
    return false;
  }

  // The server has said enough that the rest of the request need not be sent: a final answer
  // (or something that is not one), or the end of the connection. Interim answers are not.
  bool cuts_the_request_short() const {
    return closed || parser.failed() || parser.has_final_status();
  }
};

// One sendmsg of what is left. Interrupted: the socket's buffer is full.
Step send_some(int fd, const std::string &head, const std::string &body, size_t &sent,
               const std::string &peer, Pacer &pacer, std::string &error) {
  const size_t total = head.size() + body.size();
  iovec iov[2];
  int count = 0;
  if (sent < head.size()) {
    iov[count++] = {const_cast<char *>(head.data()) + sent, head.size() - sent};
    if (!body.empty()) iov[count++] = {const_cast<char *>(body.data()), body.size()};
  } else {
    iov[count++] = {const_cast<char *>(body.data()) + (sent - head.size()), total - sent};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  if (n >= 0) {
    sent += (size_t)n;
    return Step::Done;
  }
  const int err = errno;
  if (err == EINTR) {
    pacer.interrupted();
    return Step::Done;
  }
  if (err == EAGAIN || err == EWOULDBLOCK) return Step::Interrupted;
  error = "sending the request to " + peer + " failed: " + errno_text(err);
  return err == EPIPE || err == ECONNRESET ? Step::PeerGone : Step::Failed;
}

// Sends the request, reading whatever the server says meanwhile: interim answers are taken in
// and the sending goes on; anything else stops it (Interrupted).
Step send_request(int fd, const std::string &head, const std::string &body, Answer &answer,
                  std::string &buffer, const std::string &peer, Pacer &pacer, std::string &error) {
  const size_t total = head.size() + body.size();
  for (size_t sent = 0; sent < total;) {
    Step step = send_some(fd, head, body, sent, peer, pacer, error);
    if (step == Step::Done) continue;
    if (step != Step::Interrupted) return step;
    short revents = 0;
    Step waited = pacer.wait(fd, POLLOUT | POLLIN, Phase::Send, peer, error, &revents);
    if (waited != Step::Done) return waited;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      while (answer.absorb(fd, buffer) && !answer.parser.done() && !answer.parser.failed()) {
      }
      if (answer.cuts_the_request_short()) return Step::Interrupted;
    }
  }
  return Step::Done;
}

// Reads until the answer is complete.
Step read_answer(int fd, std::string &buffer, Answer &answer, const std::string &peer, Pacer &pacer,
                 std::string &error) {
  http::AnswerParser &parser = answer.parser;
  while (!parser.done() && !parser.failed() && !answer.closed) {
    Step waited = pacer.wait(fd, POLLIN, Phase::Answer, peer, error);
    if (waited != Step::Done) return waited;
    answer.absorb(fd, buffer);
  }
  if (!parser.done() && !parser.failed()) {  // the connection ended first
    if (!parser.started()) {
      error = answer.recv_error == 0 ? "the connection to " + peer + " was closed before any answer"
                                     : "receiving the answer from " + peer +
                                           " failed: " + errno_text(answer.recv_error);
      return Step::PeerGone;
    }
    parser.end_of_stream();
  }
  if (parser.failed()) {
    error = "malformed answer from " + peer + ": " + parser.error();
    return Step::Failed;
  }
  return Step::Done;
}

}  // namespace

Step exchange(int fd, const std::string &head, const std::string &body, std::string &buffer,
              const std::string &peer, Pacer &pacer, PostResult &result, bool &reusable) {
  Answer answer;
  const Step sent = send_request(fd, head, body, answer, buffer, peer, pacer, result.error);
  // A server may answer, or close, before it has read all of a large body: read what it said.
  if (sent != Step::Done && sent != Step::PeerGone && sent != Step::Interrupted) return sent;
  std::string send_error = std::exchange(result.error, std::string());
  const Step answered = read_answer(fd, buffer, answer, peer, pacer, result.error);
  if (answered == Step::Done) {
    const http::AnswerParser &parser = answer.parser;
    result.ok = true;
    result.status = parser.status();
    result.reason = printable(trim_ows(parser.reason()), 200);
    reusable = parser.keep_alive() && !answer.surplus && sent == Step::Done;
    return Step::Done;
  }
  if (sent == Step::PeerGone && !answer.parser.started()) {
    result.error = std::move(send_error);
    return Step::PeerGone;
  }
  return answered;  // an Interrupted send that met no answer is PeerGone here
}

}  // namespace http

}  // namespace kmp::core
