#include "core/http_client.hpp"

#include "core/http_answer.hpp"
#include "core/unique_fd.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace kmp::core {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAbortCheckInterval = std::chrono::milliseconds(100);
constexpr long kLongestWaitMs = 1000L * 1000 * 1000 * 1000;  // ~31 years: "no limit"
constexpr size_t kReceiveBufferBytes = size_t{64} * 1024;

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

using http::iequals;
using http::printable;
using http::trim_ows;

// ---- URL ---------------------------------------------------------------------------------------

struct Target {
  std::string host;       // without the brackets of an IPv6 literal
  std::string port;       // decimal
  std::string authority;  // as written in the URL: the Host header
  std::string path;       // the request target
  std::string peer() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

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

}  // namespace

bool is_header_field_value(const std::string &value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

namespace {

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

// ---- Waiting: time limits and the abort check ------------------------------------------------

// PeerGone: the connection turned out closed or reset before any byte of an answer.
// Interrupted: the server spoke before the request was all sent (an early answer, or a close).
enum class Step { Done, PeerGone, Interrupted, TimedOut, Failed, Aborted };
enum class Phase { Lookup, Connect, Send, Answer };

Clock::time_point limit_after(Clock::time_point start, long ms) {
  return start + std::chrono::milliseconds(ms > 0 ? std::min(ms, kLongestWaitMs) : kLongestWaitMs);
}

// The time limits of one post and its abort check, consulted about every 100 ms of waiting. The
// connect limit covers the name lookup and the connect; the overall one, the whole post.
class Pacer {
 public:
  Pacer(long connect_ms, long total_ms, const AbortCheck &should_abort)
      : connect_ms_(connect_ms), total_ms_(total_ms), should_abort_(should_abort) {
    Clock::time_point now = Clock::now();
    connect_limit_ = limit_after(now, connect_ms);
    total_limit_ = limit_after(now, total_ms);
    next_check_ = now + kAbortCheckInterval;
  }

  // Before each wait: asks the abort check when it is due, then sees to the time limit. Done:
  // wait until `until` at most, then ask again.
  Step next_wait(Phase phase, const std::string &what, std::string &error,
                 Clock::time_point &until) {
    Clock::time_point now = Clock::now();
    if (should_abort_ && now >= next_check_) {
      if (should_abort_()) {
        error = "aborted while " + doing(phase, what);
        return Step::Aborted;
      }
      now = Clock::now();
      next_check_ = now + kAbortCheckInterval;
    }
    const Clock::time_point limit = phase <= Phase::Connect ? std::min(connect_limit_, total_limit_)
                                                            : total_limit_;
    if (now >= limit) {
      error = timed_out_text(phase, what);
      return Step::TimedOut;
    }
    until = should_abort_ ? std::min(limit, next_check_) : limit;
    return Step::Done;
  }

  // Waits until `fd` is ready for `events` (or has an error to report), the events that came in
  // `revents`; otherwise fails with the text of the time-out or the abort.
  Step wait(int fd, short events, Phase phase, const std::string &peer, std::string &error,
            short *revents = nullptr) {
    for (;;) {
      Clock::time_point until;
      Step step = next_wait(phase, peer, error, until);
      if (step != Step::Done) return step;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, (int)std::clamp<decltype(ms)>(ms, 0, decltype(ms){3600} * 1000));
      if (n > 0) {
        if (revents) *revents = p.revents;
        return Step::Done;
      }
      if (n < 0) {
        int err = errno;
        if (err != EINTR) {
          error = "waiting while " + doing(phase, peer) + " failed: " + errno_text(err);
          return Step::Failed;
        }
        interrupted();
      }
    }
  }

  // A system call was interrupted by a signal: its handler may want the post abandoned, so the
  // abort check is asked at the next wait.
  void interrupted() { next_check_ = Clock::now(); }

 private:
  static std::string doing(Phase phase, const std::string &what) {
    switch (phase) {
      case Phase::Lookup: return "looking up the host name '" + what + "'";
      case Phase::Connect: return "connecting to " + what;
      case Phase::Send: return "sending the request to " + what;
      case Phase::Answer: break;
    }
    return "waiting for the answer from " + what;
  }

  std::string timed_out_text(Phase phase, const std::string &what) const {
    if (phase <= Phase::Connect && connect_limit_ <= total_limit_)
      return doing(phase, what) + " timed out after " + std::to_string(connect_ms_) + " ms";
    return "timed out after " + std::to_string(total_ms_) + " ms while " + doing(phase, what);
  }

  long connect_ms_, total_ms_;
  const AbortCheck &should_abort_;
  Clock::time_point connect_limit_, total_limit_, next_check_;
};

// ---- Name lookup -------------------------------------------------------------------------------

using Addresses = std::vector<ResolvedAddress>;

void append_addresses(const addrinfo *list, Addresses &out) {
  for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress a;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
}

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// getaddrinfo for a stream socket; 0 or its error code.
int lookup_addresses(const std::string &host, const std::string &port, int flags, Addresses &out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo *found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return rc;
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  append_addresses(list.get(), out);
  return 0;
}

std::string lookup_error_text(int rc) {
  return rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc));
}

}  // namespace

std::string system_resolve(const std::string &host, const std::string &port,
                           std::vector<ResolvedAddress> &addresses) {
  int rc = lookup_addresses(host, port, 0, addresses);
  return rc == 0 ? std::string() : lookup_error_text(rc);
}

// One name lookup, run by a helper thread of its own. Shared by that thread and the client, so
// that a post whose time is up can leave the thread to finish alone: whichever lets go last
// frees it.
struct NameLookup {
  NameLookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host, port;
  const pid_t owner = ::getpid();  // a forked child has not the thread that would finish it
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // the rest is set by the thread before `done`, under the mutex
  std::string error;
  Addresses addresses;
};

namespace {

void run_lookup(const std::shared_ptr<NameLookup> &lookup, const Resolver &resolver) {
  Addresses found;
  std::string error;
  try {
    error = resolver(lookup->host, lookup->port, found);
  } catch (const std::exception &e) {
    error = e.what();
  } catch (...) {
    error = "the resolver failed";
  }
  std::lock_guard<std::mutex> lock(lookup->mutex);
  lookup->error = std::move(error);
  lookup->addresses = std::move(found);
  lookup->done = true;
  lookup->finished.notify_all();
}

// Waits for the lookup within the post's connect limit, asking the abort check as it goes.
Step wait_for_lookup(NameLookup &lookup, Pacer &pacer, std::string &error) {
  std::unique_lock<std::mutex> lock(lookup.mutex);
  for (;;) {
    if (lookup.done) return Step::Done;
    Clock::time_point until;
    lock.unlock();  // the abort check may take its time: the helper must not wait for it
    Step step = pacer.next_wait(Phase::Lookup, printable(lookup.host), error, until);
    lock.lock();
    if (step != Step::Done) return step;
    lookup.finished.wait_until(lock, until, [&] { return lookup.done; });
  }
}

// A numeric address is taken as it is; a name is looked up on a helper thread, so that neither
// the post's time limits nor its abort check wait for the resolver.
Step resolve(const std::string &host, const std::string &port, Pacer &pacer,
             std::shared_ptr<NameLookup> &pending, const Resolver &chosen, Addresses &addresses,
             std::string &error) {
  int rc = lookup_addresses(host, port, AI_NUMERICHOST, addresses);
  if (rc == 0) return Step::Done;
  if (rc != EAI_NONAME) {
    error = "could not resolve host '" + printable(host) + "': " + lookup_error_text(rc);
    return Step::Failed;
  }
  // One lookup of a name at a time: a post after one that gave up on a stalled lookup waits
  // for that one rather than start another. A parent's lookup is no one's in a forked child.
  if (pending && (pending->owner != ::getpid() || pending->host != host || pending->port != port))
    pending.reset();
  if (!pending) {
    auto lookup = std::make_shared<NameLookup>(host, port);
    Resolver resolver = chosen ? chosen : Resolver(&system_resolve);
    try {
      std::thread([lookup, resolver] { run_lookup(lookup, resolver); }).detach();
    } catch (const std::system_error &e) {
      error = "could not start the lookup of host '" + printable(host) + "': " + e.what();
      return Step::Failed;
    }
    pending = std::move(lookup);
  }
  Step waited = wait_for_lookup(*pending, pacer, error);
  if (waited != Step::Done) return waited;
  std::shared_ptr<NameLookup> done = std::move(pending);
  if (!done->error.empty()) {
    error = "could not resolve host '" + printable(host) + "': " + done->error;
    return Step::Failed;
  }
  addresses = done->addresses;
  return Step::Done;
}

// ---- Connecting --------------------------------------------------------------------------------

// Publishes a socket in `slot` while it exists; unless kept, takes it out again before it closes.
class PublishedFd {
 public:
  PublishedFd(std::atomic<int> &slot, UniqueFd &fd) : slot_(slot) { slot_.store(fd.get()); }
  ~PublishedFd() {
    if (!kept_) slot_.store(-1);
  }
  PublishedFd(const PublishedFd &) = delete;
  PublishedFd &operator=(const PublishedFd &) = delete;
  void keep() { kept_ = true; }

 private:
  std::atomic<int> &slot_;
  bool kept_ = false;
};

Step connect_to(const ResolvedAddress &a, const std::string &peer, Pacer &pacer,
                std::atomic<int> &slot, std::string &error) {
  UniqueFd fd(::socket(a.family, a.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
  if (fd.get() < 0) {
    int err = errno;
    error = "could not create a socket: " + errno_text(err);
    return Step::Failed;
  }
  PublishedFd published(slot, fd);  // destroyed first: out of the slot, then closed
  int one = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    int err = errno;
    error = "could not set TCP_NODELAY: " + errno_text(err);
    return Step::Failed;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&a.address), a.length) != 0) {
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) {
      error = "could not connect to " + peer + ": " + errno_text(err);
      return Step::Failed;
    }
    Step waited = pacer.wait(fd.get(), POLLOUT, Phase::Connect, peer, error);
    if (waited != Step::Done) return waited;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      error = "could not connect to " + peer + ": " + errno_text(err);
      return Step::Failed;
    }
  }
  published.keep();
  fd.release();
  return Step::Done;
}

// Connects to the first address that accepts; a time-out or an abort ends the search.
Step connect_any(const Addresses &addresses, const std::string &peer, Pacer &pacer,
                 std::atomic<int> &slot, std::string &error) {
  for (const ResolvedAddress &a : addresses) {
    Step step = connect_to(a, peer, pacer, slot, error);
    if (step != Step::Failed) return step;
  }
  if (addresses.empty()) error = "no address found for " + peer;
  return Step::Failed;
}

Step open_connection(const Target &target, Pacer &pacer, std::shared_ptr<NameLookup> &lookup,
                     const Resolver &resolver, std::atomic<int> &slot, std::string &error) {
  Addresses addresses;
  Step step = resolve(target.host, target.port, pacer, lookup, resolver, addresses, error);
  return step == Step::Done ? connect_any(addresses, target.peer(), pacer, slot, error) : step;
}

// A kept-alive connection is usable only while the server has nothing to say on it: readable
// means it was closed, reset, or carries bytes no request asked for.
bool looks_alive(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// ---- The exchange ------------------------------------------------------------------------------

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

// Sends the request and reads its answer into `result`. `reusable`: the connection may carry
// another request.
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

}  // namespace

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
  if (!parse_http_url(url, target, result.error)) return result;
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
  const std::string head = request_head(target, body.size(), idempotency_key, run_end);
  if (fd_ >= 0 && (peer_ != peer || !looks_alive(fd_))) forget_connection();
  if (scratch_.size() != kReceiveBufferBytes) scratch_.resize(kReceiveBufferBytes);

  for (bool first_attempt = true;; first_attempt = false) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      Step opened = open_connection(target, pacer, lookup_, resolver_, fd_, result.error);
      if (opened != Step::Done) {
        result.aborted = opened == Step::Aborted;
        return result;
      }
      peer_ = peer;
    }
    bool reusable = false;
    Step step = exchange(fd_, head, body, scratch_, peer, pacer, result, reusable);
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
