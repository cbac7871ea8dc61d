// The background sender against a service that is not there: what waits, what the cap pushes
// out, and what it has to say. (Delivery itself is tested through Python, against real servers.)
#include <doctest/doctest.h>

#include "core/background_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace kmp::core;

namespace {

// A loopback URL on which nothing listens: connecting is refused at once.
std::string closed_port_url() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/feedgroup";
}

GroupPtr group(const std::string &url, const std::string &body) {
  auto g = std::make_shared<FrozenGroup>();
  g->url = url;
  g->body = body;
  g->key = std::string(32, 'a');
  g->connect_ms = 1000;
  g->timeout_ms = 2000;
  return g;
}

std::vector<std::string> bodies(const std::vector<GroupPtr> &groups) {
  std::vector<std::string> out;
  for (const GroupPtr &g : groups) out.push_back(g->body);
  return out;
}

}  // namespace

TEST_CASE("nothing handed over: a drain ends at once") {
  BackgroundSender sender(1 << 20, "python");
  CHECK(sender.drain(5.0, nullptr));
  CHECK(sender.take_waiting().empty());
  CHECK(sender.take_lines().empty());
}

TEST_CASE("with the service gone, the groups wait in order and the outage is said once") {
  std::string url = closed_port_url();
  BackgroundSender sender(1 << 20, "python");
  for (const char *body : {"a=1", "b=2", "c=3"}) CHECK(sender.hand_over(group(url, body)).empty());
  CHECK_FALSE(sender.drain(2.0, nullptr));
  CHECK(bodies(sender.take_waiting()) == std::vector<std::string>{"a=1", "b=2", "c=3"});
  std::vector<std::string> lines = sender.take_lines();
  REQUIRE(lines.size() == 1);
  CHECK(lines[0].find("failed") != std::string::npos);
  CHECK(sender.last_error().find(url) != std::string::npos);
}

TEST_CASE("past the cap the oldest waiting groups are pushed out, the newest stays") {
  std::string url = closed_port_url();
  const std::string body(100, 'x');
  BackgroundSender sender(3 * (body.size() + url.size() + 32), "python");
  std::vector<std::string> pushed_out;
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) {
    std::string numbered = std::to_string(i) + body;
    all.push_back(numbered);
    for (const std::string &b : bodies(sender.hand_over(group(url, numbered))))
      pushed_out.push_back(b);
  }
  std::vector<std::string> waiting = bodies(sender.take_waiting());
  CHECK(waiting.size() <= 4);  // three fit; one more may be the one being posted
  CHECK(waiting.back() == all.back());
  // Nothing lost, nothing twice, each part in order.
  std::vector<std::string> seen = pushed_out;
  seen.insert(seen.end(), waiting.begin(), waiting.end());
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = all;
  std::sort(expected.begin(), expected.end());
  CHECK(seen == expected);
  CHECK(std::is_sorted(pushed_out.begin(), pushed_out.end()));
  CHECK(sender.first_overflow_of_outage());
  CHECK_FALSE(sender.first_overflow_of_outage());
}

TEST_CASE("a drain stops when it is interrupted") {
  // A loopback listener that never accepts: the connection completes, no answer ever comes.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  REQUIRE(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
  REQUIRE(::listen(listener, 4) == 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  {
    BackgroundSender sender(1 << 20, "python");
    sender.hand_over(group(url, "a=1"));
    int asked = 0;
    CHECK_FALSE(sender.drain(30.0, [&] { return ++asked == 2; }));
    CHECK(asked == 2);
    CHECK(bodies(sender.take_waiting()) == std::vector<std::string>{"a=1"});
  }  // its end ends the POST under way
  ::close(listener);
}
