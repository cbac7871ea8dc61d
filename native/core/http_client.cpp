#include "core/http_client.hpp"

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
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kmp::core {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAbortCheckInterval = std::chrono::milliseconds(100);
constexpr long kLongestWaitMs = 1000L * 1000 * 1000 * 1000;  // ~31 years: "no limit"
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxLineBytes = 8 * 1024;      // a chunk-size or trailer line
constexpr size_t kMaxTrailerBytes = 64 * 1024;
constexpr size_t kReceiveBufferBytes = 64 * 1024;

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text from the peer made safe to put in an error message or a log line.
std::string printable(std::string_view s, size_t limit = 80) {
  std::string out;
  for (char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > limit) out += "...";
  return out;
}

// Calls fn(token) for each comma-separated, trimmed, non-empty token of a header value.
template <class Fn>
void for_each_token(std::string_view value, Fn fn) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = trim(value.substr(0, comma));
    if (!token.empty()) fn(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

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
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  path = path.substr(0, path.find('#'));
  if (authority.find('@') != std::string_view::npos) {
    error = "a user name or password in the URL is not supported";
    return false;
  }
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos ||
        (close + 1 < authority.size() && authority[close + 1] != ':')) {
      error = "malformed IPv6 address in the URL '" + printable(url) + "'";
      return false;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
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
  std::transform(t.host.begin(), t.host.end(), t.host.begin(), ascii_lower);
  t.authority.assign(authority);
  t.path = path.empty() || path.front() != '/' ? "/" : "";
  t.path.append(path);
  return true;
}

}  // namespace

bool is_header_field_value(const std::string &value) {
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

namespace {

std::string request_head(const Target &t, size_t body_size, const std::string &idempotency_key) {
  std::string head;
  head.reserve(200 + t.path.size() + t.authority.size() + idempotency_key.size());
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
  head += "\r\n\r\n";
  return head;
}

// ---- Waiting: time limits and the abort check ------------------------------------------------

// PeerGone: the connection turned out closed or reset before any byte of an answer.
// Interrupted: the server spoke before the request was all sent (an early answer, or a close).
enum class Step { Done, PeerGone, Interrupted, TimedOut, Failed, Aborted };
enum class Phase { Connect, Send, Answer };

Clock::time_point limit_after(Clock::time_point start, long ms) {
  return start + std::chrono::milliseconds(ms > 0 ? std::min(ms, kLongestWaitMs) : kLongestWaitMs);
}

// The time limits of one post and its abort check, consulted about every 100 ms of waiting.
class Pacer {
 public:
  Pacer(long connect_ms, long total_ms, const AbortCheck &should_abort)
      : connect_ms_(connect_ms), total_ms_(total_ms), should_abort_(should_abort) {
    Clock::time_point now = Clock::now();
    connect_limit_ = limit_after(now, connect_ms);
    total_limit_ = limit_after(now, total_ms);
    next_check_ = now + kAbortCheckInterval;
  }

  // Waits until `fd` is ready for `events` (or has an error to report), the events that came in
  // `revents`; otherwise fails with the text of the time-out or the abort.
  Step wait(int fd, short events, Phase phase, const std::string &peer, std::string &error,
            short *revents = nullptr) {
    Clock::time_point limit = phase == Phase::Connect ? std::min(connect_limit_, total_limit_)
                                                      : total_limit_;
    for (;;) {
      Clock::time_point now = Clock::now();
      if (should_abort_ && now >= next_check_) {
        if (should_abort_()) {
          error = "aborted while " + doing(phase, peer);
          return Step::Aborted;
        }
        now = Clock::now();
        next_check_ = now + kAbortCheckInterval;
      }
      if (now >= limit) {
        error = timed_out_text(phase, peer);
        return Step::TimedOut;
      }
      Clock::time_point until = should_abort_ ? std::min(limit, next_check_) : limit;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, (int)std::min<decltype(ms)>(ms, 3600 * 1000));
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
        next_check_ = now;  // a signal arrived: its handler may want the post abandoned
      }
    }
  }

  // A system call was interrupted by a signal: consult the abort check at the next wait.
  void interrupted() { next_check_ = Clock::now(); }

 private:
  static std::string doing(Phase phase, const std::string &peer) {
    switch (phase) {
      case Phase::Connect: return "connecting to " + peer;
      case Phase::Send: return "sending the request to " + peer;
      case Phase::Answer: break;
    }
    return "waiting for the answer from " + peer;
  }

  std::string timed_out_text(Phase phase, const std::string &peer) const {
    if (phase == Phase::Connect && connect_limit_ <= total_limit_)
      return "connecting to " + peer + " timed out after " + std::to_string(connect_ms_) + " ms";
    return "timed out after " + std::to_string(total_ms_) + " ms while " + doing(phase, peer);
  }

  long connect_ms_, total_ms_;
  const AbortCheck &should_abort_;
  Clock::time_point connect_limit_, total_limit_, next_check_;
};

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

Step connect_to(const addrinfo &ai, const std::string &peer, Pacer &pacer, std::atomic<int> &slot,
                std::string &error) {
  UniqueFd fd(
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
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
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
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

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// Connects to the first address of the host that accepts; a time-out or an abort ends the search.
Step open_connection(const Target &t, Pacer &pacer, std::atomic<int> &slot, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  int rc = ::getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc));
    error = "could not resolve host '" + printable(t.host) + "': " + why;
    return Step::Failed;
  }
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  std::string peer = t.peer();
  for (const addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
    Step step = connect_to(*ai, peer, pacer, slot, error);
    if (step != Step::Failed) return step;
  }
  return Step::Failed;
}

// A kept-alive connection is usable only while the server has nothing to say on it: readable
// means it was closed, reset, or carries bytes no request asked for.
bool looks_alive(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// ---- Sending -----------------------------------------------------------------------------------

Step send_request(int fd, const std::string &head, const std::string &body, const std::string &peer,
                  Pacer &pacer, std::string &error) {
  const size_t total = head.size() + body.size();
  size_t sent = 0;
  while (sent < total) {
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
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      short revents = 0;
      Step waited = pacer.wait(fd, POLLOUT | POLLIN, Phase::Send, peer, error, &revents);
      if (waited != Step::Done) return waited;
      if ((revents & POLLIN) && !(revents & POLLOUT)) return Step::Interrupted;
    } else if (errno == EINTR) {
      pacer.interrupted();
    } else {
      int err = errno;
      error = "sending the request to " + peer + " failed: " + errno_text(err);
      return err == EPIPE || err == ECONNRESET ? Step::PeerGone : Step::Failed;
    }
  }
  return Step::Done;
}

// ---- The answer --------------------------------------------------------------------------------

// Reads an HTTP/1.x answer fed to it piece by piece: the status line and headers are parsed, the
// body (Content-Length, chunked, or up to the end of the connection) skipped.
class AnswerParser {
 public:
  // Consumes bytes of the answer; returns how many belong to it (fewer than n once complete).
  size_t feed(const char *data, size_t n) {
    if (n) started_ = true;
    size_t used = 0;
    while (used < n && state_ != State::Done && state_ != State::Failed) {
      const char *p = data + used;
      size_t left = n - used;
      switch (state_) {
        case State::Head: used += feed_head(p, left); break;
        case State::Length:
        case State::ChunkData: used += skip_body_bytes(left); break;
        case State::ChunkSize:
        case State::ChunkEnd:
        case State::Trailer: used += feed_line(p, left); break;
        case State::UntilClose: used = n; break;
        case State::Done:
        case State::Failed: break;
      }
    }
    return used;
  }

  // The peer closed the connection.
  void end_of_stream() {
    if (state_ == State::UntilClose)
      state_ = State::Done;
    else if (state_ != State::Done && state_ != State::Failed)
      fail("the connection was closed in the middle of the answer");
  }

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  bool started() const { return started_; }
  long status() const { return status_; }
  const std::string &reason() const { return reason_; }
  bool keep_alive() const { return keep_alive_; }
  const std::string &error() const { return error_; }

 private:
  enum class State {
    Head,
    Length,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailer,
    UntilClose,
    Done,
    Failed
  };

  size_t fail(std::string why) {
    state_ = State::Failed;
    error_ = std::move(why);
    return 0;
  }

  size_t feed_head(const char *p, size_t n) {
    const size_t old = head_.size();
    const size_t take = std::min(n, kMaxHeadBytes - old);
    head_.append(p, take);
    static constexpr std::string_view kPrefix = "HTTP/";
    size_t checked = std::min(head_.size(), kPrefix.size());
    if (std::string_view(head_).substr(0, checked) != kPrefix.substr(0, checked))
      return fail("not an HTTP answer: '" + printable(head_, 40) + "'");
    size_t end = head_end(old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
      if (head_.size() >= kMaxHeadBytes) return fail("the answer's headers exceed 64 KiB");
      return take;
    }
    head_.resize(end);
    parse_head();
    return end - old;
  }

  // Index just past the blank line ending the head, searching from `from`; npos when none yet.
  size_t head_end(size_t from) const {
    for (size_t i = head_.find('\n', from); i != std::string::npos; i = head_.find('\n', i + 1)) {
      if (i + 1 < head_.size() && head_[i + 1] == '\n') return i + 2;
      if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') return i + 3;
    }
    return std::string::npos;
  }

  static std::string_view next_line(std::string_view &rest) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void parse_head() {
    std::string_view rest(head_);
    std::string_view line = next_line(rest);
    // "HTTP/1.1 200 OK": the version, a space, three digits, then a space and the reason if any.
    bool well_formed = line.size() >= 12 && digit(line[5]) && line[6] == '.' && digit(line[7]) &&
                       line[8] == ' ' && digit(line[9]) && digit(line[10]) && digit(line[11]) &&
                       (line.size() == 12 || line[12] == ' ');
    if (!well_formed) {
      fail("malformed status line '" + printable(line) + "'");
      return;
    }
    if (line[5] != '1') {
      fail("unsupported HTTP version '" + printable(line.substr(0, 8)) + "'");
      return;
    }
    const bool http10 = line[7] == '0';
    const long status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    if (status < 100) {
      fail("malformed status line '" + printable(line) + "'");
      return;
    }
    bool has_length = false, transfer_coded = false, chunked = false;
    bool close = false, keep_alive_token = false;
    uint64_t length = 0;
    for (std::string_view h = next_line(rest); !h.empty(); h = next_line(rest)) {
      if (h.front() == ' ' || h.front() == '\t') continue;  // folded continuation: not needed
      size_t colon = h.find(':');
      if (colon == 0 || colon == std::string_view::npos) {
        fail("malformed header line '" + printable(h) + "'");
        return;
      }
      std::string_view name = h.substr(0, colon), value = trim(h.substr(colon + 1));
      if (iequals(name, "Content-Length")) {
        if (!merge_content_length(value, has_length, length)) return;
      } else if (iequals(name, "Transfer-Encoding")) {
        transfer_coded = true;
        for_each_token(value, [&](std::string_view t) { chunked = iequals(t, "chunked"); });
      } else if (iequals(name, "Connection")) {
        for_each_token(value, [&](std::string_view t) {
          close |= iequals(t, "close");
          keep_alive_token |= iequals(t, "keep-alive");
        });
      }
    }
    head_.clear();
    if (status < 200 && status != 101) return;  // an interim answer: the final one follows
    status_ = status;
    reason_ = printable(trim(line.substr(12)), 200);
    keep_alive_ = !close && (!http10 || keep_alive_token);
    if (status == 101 || status == 204 || status == 304) {
      keep_alive_ = keep_alive_ && status != 101;
      state_ = State::Done;
    } else if (transfer_coded) {
      // A body framed by its coding; one that also claims a length is suspect: don't reuse.
      state_ = chunked ? State::ChunkSize : State::UntilClose;
      keep_alive_ = keep_alive_ && chunked && !has_length;
    } else if (has_length) {
      remaining_ = length;
      state_ = length ? State::Length : State::Done;
    } else {
      state_ = State::UntilClose;
      keep_alive_ = false;
    }
  }

  // Content-Length may repeat (as headers or as a list) but only with one value.
  bool merge_content_length(std::string_view value, bool &has_length, uint64_t &length) {
    bool valid = !value.empty();
    for_each_token(value, [&](std::string_view t) {
      uint64_t v = 0;
      if (t.size() > 18) valid = false;
      for (char c : t) {
        if (!digit(c)) valid = false;
        v = v * 10 + uint64_t(c - '0');
      }
      if (!valid) return;
      if (has_length && v != length) valid = false;
      has_length = true;
      length = v;
    });
    if (!valid) fail("invalid or conflicting Content-Length '" + printable(value) + "'");
    return valid;
  }

  size_t skip_body_bytes(size_t n) {
    size_t k = (size_t)std::min<uint64_t>(n, remaining_);
    remaining_ -= k;
    if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkEnd;
    return k;
  }

  // Gathers one line of the chunked framing, then acts on it.
  size_t feed_line(const char *p, size_t n) {
    const char *lf = static_cast<const char *>(std::memchr(p, '\n', n));
    size_t take = lf ? size_t(lf - p) + 1 : n;
    line_.append(p, lf ? take - 1 : take);
    if (state_ == State::Trailer) trailer_bytes_ += take;
    if (line_.size() > kMaxLineBytes || trailer_bytes_ > kMaxTrailerBytes)
      return fail("a line of the chunked body is too long");
    if (!lf) return take;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    switch (state_) {
      case State::ChunkSize: on_chunk_size(); break;
      case State::ChunkEnd:
        if (!line_.empty()) return fail("a chunk is longer than its stated size");
        state_ = State::ChunkSize;
        break;
      default:  // Trailer: fields are skipped up to the blank line
        if (line_.empty()) state_ = State::Done;
        break;
    }
    line_.clear();
    return take;
  }

  void on_chunk_size() {
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line_.size() && i < 16; ++i) {
      char c = ascii_lower(line_[i]);
      int v = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (v < 0) break;
      size = size * 16 + uint64_t(v);
    }
    char after = i < line_.size() ? line_[i] : ';';
    if (i == 0 || i > 15 || (after != ';' && after != ' ' && after != '\t')) {
      fail("malformed chunk size '" + printable(line_) + "'");
      return;
    }
    remaining_ = size;
    state_ = size ? State::ChunkData : State::Trailer;
  }

  State state_ = State::Head;
  std::string head_;
  std::string line_;
  uint64_t remaining_ = 0;
  size_t trailer_bytes_ = 0;
  long status_ = 0;
  std::string reason_;
  bool keep_alive_ = true;
  bool started_ = false;
  std::string error_;
};

// Reads until the answer is complete. Bytes past its end (`surplus`) make the connection unfit
// for another request.
Step read_answer(int fd, std::string &buffer, AnswerParser &parser, const std::string &peer,
                 Pacer &pacer, bool &surplus, std::string &error) {
  for (;;) {
    Step waited = pacer.wait(fd, POLLIN, Phase::Answer, peer, error);
    if (waited != Step::Done) return waited;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    const int err = n < 0 ? errno : 0;
    if (n > 0) {
      size_t used = parser.feed(buffer.data(), (size_t)n);
      if (parser.failed()) {
        error = "malformed answer from " + peer + ": " + parser.error();
        return Step::Failed;
      }
      if (parser.done()) {
        surplus = used < (size_t)n;
        return Step::Done;
      }
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    if (err == EINTR) {
      pacer.interrupted();
      continue;
    }
    if (!parser.started()) {
      error = n == 0 ? "the connection to " + peer + " was closed before any answer"
                     : "receiving the answer from " + peer + " failed: " + errno_text(err);
      return Step::PeerGone;
    }
    if (n < 0) {
      error = "receiving the answer from " + peer + " failed: " + errno_text(err);
      return Step::Failed;
    }
    parser.end_of_stream();
    if (parser.done()) return Step::Done;
    error = "malformed answer from " + peer + ": " + parser.error();
    return Step::Failed;
  }
}

}  // namespace

HttpClient::~HttpClient() { forget_connection(); }

void HttpClient::forget_connection() noexcept {
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

PostResult HttpClient::post_form(const std::string &url, const std::string &body,
                                 long connect_timeout_ms, long timeout_ms,
                                 const AbortCheck &should_abort,
                                 const std::string &idempotency_key) {
  try {
    return post(url, body, connect_timeout_ms, timeout_ms, should_abort, idempotency_key);
  } catch (...) {  // from the abort check, or out of memory: the connection is in an unknown state
    forget_connection();
    throw;
  }
}

PostResult HttpClient::post(const std::string &url, const std::string &body,
                            long connect_timeout_ms, long timeout_ms,
                            const AbortCheck &should_abort, const std::string &idempotency_key) {
  PostResult result;
  Target target;
  if (!parse_http_url(url, target, result.error)) return result;
  if (!is_header_field_value(idempotency_key)) {
    result.error = "the idempotency key '" + printable(idempotency_key) +
                   "' is not a header field value";
    return result;
  }
  Pacer pacer(connect_timeout_ms, timeout_ms, should_abort);
  const std::string peer = target.peer();
  const std::string head = request_head(target, body.size(), idempotency_key);
  if (fd_ >= 0 && (peer_ != peer || !looks_alive(fd_))) forget_connection();
  if (scratch_.size() != kReceiveBufferBytes) scratch_.resize(kReceiveBufferBytes);

  for (bool first_attempt = true;; first_attempt = false) {
    const bool reused = fd_ >= 0;
    if (!reused) {
      Step opened = open_connection(target, pacer, fd_, result.error);
      if (opened != Step::Done) {
        result.aborted = opened == Step::Aborted;
        return result;
      }
      peer_ = peer;
    }
    AnswerParser parser;
    bool surplus = false;
    Step step = send_request(fd_, head, body, peer, pacer, result.error);
    // A server may answer, or close, before it has read all of a large body: read what it said.
    if (step == Step::Done || step == Step::PeerGone || step == Step::Interrupted) {
      std::string send_error = std::exchange(result.error, std::string());
      Step answered = read_answer(fd_, scratch_, parser, peer, pacer, surplus, result.error);
      if (answered == Step::Done) {
        result.ok = true;
        result.status = parser.status();
        result.reason = parser.reason();
        result.error.clear();
        if (!parser.keep_alive() || surplus || step != Step::Done) forget_connection();
        return result;
      }
      if (step == Step::PeerGone && !parser.started())
        result.error = std::move(send_error);
      else
        step = answered;  // an Interrupted send that met no answer is PeerGone here
    }
    forget_connection();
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
