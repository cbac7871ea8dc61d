#include "core/http_name_lookup.hpp"

#include "core/http_answer.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kmp::core {

using http::Addresses;
using http::Clock;
using http::errno_text;
using http::Pacer;
using http::Phase;
using http::printable;
using http::Step;

namespace {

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

}  // namespace

Step http::resolve(const std::string &host, const std::string &port, Pacer &pacer,
                   std::shared_ptr<NameLookup> &pending, const Resolver &chosen,
                   Addresses &addresses, std::string &error) {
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

}  // namespace kmp::core
