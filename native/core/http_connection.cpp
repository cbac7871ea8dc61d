#include "core/http_connection.hpp"

#include "core/unique_fd.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace kmp::core::http {

namespace {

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

}  // namespace

Step open_connection(const std::string &host, const std::string &port, const std::string &peer,
                     Pacer &pacer, std::shared_ptr<NameLookup> &lookup, const Resolver &resolver,
                     std::atomic<int> &slot, std::string &error) {
  Addresses addresses;
  Step step = resolve(host, port, pacer, lookup, resolver, addresses, error);
  return step == Step::Done ? connect_any(addresses, peer, pacer, slot, error) : step;
}

bool looks_alive(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace kmp::core::http
