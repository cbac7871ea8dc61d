#include "core/background_sender.hpp"

#include "core/http_client.hpp"
#include "core/spool.hpp"

#include <pthread.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <utility>

namespace kmp::core {

namespace {

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(s, 0.0)));
}

}  // namespace

bool spool_frozen_group(const FrozenGroup &group, const Undelivered &why) {
  if (group.spool_path.empty()) return false;
  SpooledGroup spooled;
  spooled.url = group.url;
  spooled.why = why;
  spooled.body = &group.body;
  spooled.key = group.key;
  spooled.run_end = group.run_end;
  for (size_t k = 0; k < feed_layouts::kKindCount; ++k)
    if (group.counts[k]) spooled.feeds.emplace_back(feed_layouts::kKindNames[k], group.counts[k]);
  append_spool_line(group.spool_path, spool_line(spooled));
  return true;
}

struct BackgroundSender::Shared {
  std::mutex mutex;
  std::condition_variable wake;      // the sender: work, a retry due, stop
  std::condition_variable progress;  // drains and the owner's end: a group done, the thread done
  std::deque<GroupPtr> waiting;      // in order; while `posting`, the front is being posted
  size_t bytes = 0;
  size_t cap = 0;
  bool posting = false;
  bool stop = false;      // the owner is gone: finish what is waiting, then end
  bool finished = false;  // the thread has ended
  bool outage = false;    // the last POST failed
  bool overflow_reported = false;
  RetryBackoff retry;
  std::string last_error;
  std::vector<std::string> lines;
  std::string python;
  std::atomic<bool> abort_post{false};  // ends a POST under way (a drain's give-up, the end)
  HttpClient http;                      // the sender thread's alone

  void run();
  void post_front(std::unique_lock<std::mutex> &lock);
  bool wait_for_due_work(std::unique_lock<std::mutex> &lock);
  void drop_front(const GroupPtr &group);
};

namespace {

// Every sender's shared state, so that a fork finds each one consistent: its lock is taken
// around the fork, as the sender thread holds it only for moments.
std::mutex registry_mutex;
std::vector<std::weak_ptr<BackgroundSender::Shared>> registry;
std::vector<std::shared_ptr<BackgroundSender::Shared>> held_over_fork;

void before_fork() {
  registry_mutex.lock();
  for (auto &weak : registry)
    if (auto shared = weak.lock()) held_over_fork.push_back(std::move(shared));
  for (auto &shared : held_over_fork) shared->mutex.lock();
}

void after_fork() {
  for (auto &shared : held_over_fork) shared->mutex.unlock();
  held_over_fork.clear();
  registry_mutex.unlock();
}

void enrol(const std::shared_ptr<BackgroundSender::Shared> &shared) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(&before_fork, &after_fork, &after_fork); });
  std::lock_guard<std::mutex> held(registry_mutex);
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [](const auto &weak) { return weak.expired(); }),
                 registry.end());
  registry.push_back(shared);
}

void *sender_thread(void *arg) {
  std::unique_ptr<std::shared_ptr<BackgroundSender::Shared>> owned(
      static_cast<std::shared_ptr<BackgroundSender::Shared> *>(arg));
  (*owned)->run();
  return nullptr;
}

// A detached thread: nothing has to join it, so neither a fork (where it does not exist) nor the
// process's exit (where it may be in a POST) can trip over it.
bool start_detached(const std::shared_ptr<BackgroundSender::Shared> &shared) {
  auto arg = std::make_unique<std::shared_ptr<BackgroundSender::Shared>>(shared);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // No signal is for this thread: Ctrl-C and its like stay with the host's threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &sender_thread, arg.get());
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  (void)arg.release();  // the thread's now
  return true;
}

}  // namespace

bool BackgroundSender::Shared::wait_for_due_work(std::unique_lock<std::mutex> &lock) {
  for (;;) {
    if (waiting.empty()) {
      if (stop) return false;
      wake.wait(lock);
      continue;
    }
    double now = steady_now();
    if (retry.due(now)) return true;
    if (abort_post.load()) return false;
    wake.wait_for(lock, seconds(retry.due_at - now));
  }
}

void BackgroundSender::Shared::drop_front(const GroupPtr &group) {
  // A drain that gave up may have taken it already.
  if (!waiting.empty() && waiting.front() == group) {
    bytes -= group->bytes();
    waiting.pop_front();
  }
}

void BackgroundSender::Shared::post_front(std::unique_lock<std::mutex> &lock) {
  GroupPtr group = waiting.front();
  posting = true;
  lock.unlock();
  AbortCheck abandon = [this] { return abort_post.load(); };
  PostResult result = http.post_form(group->url, group->body, group->connect_ms, group->timeout_ms,
                                     abandon, group->key, group->run_end);
  std::string refusal;
  if (result.ok && !status_2xx(result.status)) {
    // Refused by status: never retried, kept in the spool instead.
    refusal = refused_group_text(group->url, result.status, result.reason, group->counts);
    Undelivered why;
    why.status = result.status;
    why.reason = result.reason;
    try {
      refusal += spool_frozen_group(*group, why)
                     ? kept_in_spool_text(group->spool_path, python)
                     : "; this feed writer has no spool folder, so the group is not kept";
    } catch (const FileError &e) {
      refusal += "; it could not be kept in the spool: " + std::string(e.what());
    }
  }
  lock.lock();
  posting = false;
  if (result.ok) {
    drop_front(group);
    retry.succeeded();
    last_error.clear();
    if (outage) lines.push_back("the feed service at " + group->url + " answers again");
    outage = false;
    overflow_reported = false;
    if (!refusal.empty()) lines.push_back(std::move(refusal));
  } else {
    retry.failed(steady_now());
    last_error = "feed group POST to " + group->url + " failed: " + result.error;
    if (!outage)
      lines.push_back(last_error +
                      "; the feeds wait for it in the background (and go to the "
                      "spool if it does not come back in time)");
    outage = true;
  }
  progress.notify_all();
}

void BackgroundSender::Shared::run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (wait_for_due_work(lock)) post_front(lock);
  finished = true;
  progress.notify_all();
}

BackgroundSender::BackgroundSender(size_t cap_bytes, std::string python,
                                   std::deque<GroupPtr> inherited)
    : shared_(std::make_shared<Shared>()) {
  shared_->cap = cap_bytes;
  shared_->python = std::move(python);
  for (const GroupPtr &group : inherited) shared_->bytes += group->bytes();
  shared_->waiting = std::move(inherited);
  enrol(shared_);
  if (!start_detached(shared_))
    throw std::system_error(errno, std::generic_category(), "starting the feed sender thread");
}

BackgroundSender::~BackgroundSender() {
  if (!shared_) return;  // abandoned after a fork
  std::vector<GroupPtr> left;
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->wake.notify_all();
    if (shared_->progress.wait_for(lock, seconds(kStopWait), [&] { return shared_->finished; }))
      return;
    // Still posting or backing off: what waits goes to the spool rather than wait for a thread
    // that may not finish before the process does.
    shared_->abort_post = true;
    left.assign(shared_->waiting.begin(), shared_->waiting.end());
    shared_->waiting.clear();
    shared_->bytes = 0;
    shared_->wake.notify_all();
  }
  Undelivered why;
  why.error = "not delivered before its feed writer was closed";
  for (const GroupPtr &group : left) {
    try {
      spool_frozen_group(*group, why);
    } catch (const FileError &) {
      // Nowhere left to say so: the writer is gone.
    }
  }
}

std::vector<GroupPtr> BackgroundSender::hand_over(GroupPtr group) {
  std::vector<GroupPtr> pushed_out;
  std::lock_guard<std::mutex> held(shared_->mutex);
  Shared &s = *shared_;
  s.bytes += group->bytes();
  s.waiting.push_back(std::move(group));
  // The oldest groups not being posted go first; the newest stays, even over the cap alone.
  size_t first = s.posting ? 1 : 0;
  while (s.bytes > s.cap && s.waiting.size() > first + 1) {
    auto oldest = s.waiting.begin() + (std::ptrdiff_t)first;
    s.bytes -= (*oldest)->bytes();
    pushed_out.push_back(std::move(*oldest));
    s.waiting.erase(oldest);
  }
  s.wake.notify_all();
  return pushed_out;
}

bool BackgroundSender::drain(double limit, const std::function<bool()> &interrupted) {
  Shared &s = *shared_;
  auto deadline = std::chrono::steady_clock::now() + seconds(limit);
  double deadline_s = steady_now() + limit;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.waiting.empty() && s.retry.backing_off()) s.retry.due_at = steady_now();  // try now
  s.wake.notify_all();
  for (;;) {
    if (s.waiting.empty() && !s.posting) return true;
    if (s.finished) return false;
    // Backing off past the deadline: no try will come in time.
    if (!s.posting && s.retry.backing_off() && s.retry.due_at > deadline_s) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    s.progress.wait_for(lock, std::chrono::milliseconds(50));
    if (interrupted) {
      lock.unlock();
      bool stop = interrupted();
      lock.lock();
      if (stop) return false;
    }
  }
}

std::vector<GroupPtr> BackgroundSender::take_waiting() {
  std::lock_guard<std::mutex> held(shared_->mutex);
  std::vector<GroupPtr> taken(shared_->waiting.begin(), shared_->waiting.end());
  shared_->waiting.clear();
  shared_->bytes = 0;
  return taken;
}

std::vector<std::string> BackgroundSender::take_lines() {
  std::lock_guard<std::mutex> held(shared_->mutex);
  return std::exchange(shared_->lines, {});
}

std::string BackgroundSender::last_error() const {
  std::lock_guard<std::mutex> held(shared_->mutex);
  return shared_->last_error;
}

bool BackgroundSender::first_overflow_of_outage() {
  std::lock_guard<std::mutex> held(shared_->mutex);
  return !std::exchange(shared_->overflow_reported, true);
}

size_t BackgroundSender::cap_bytes() const {
  std::lock_guard<std::mutex> held(shared_->mutex);
  return shared_->cap;
}

void BackgroundSender::set_cap_bytes(size_t cap) {
  std::lock_guard<std::mutex> held(shared_->mutex);
  shared_->cap = cap;
}

std::deque<GroupPtr> BackgroundSender::abandon_after_fork() {
  // Consistent here: the fork happened with its lock held by the forking thread.
  std::deque<GroupPtr> groups = std::move(shared_->waiting);
  shared_->http.forget_connection();
  shared_.reset();
  return groups;
}

}  // namespace kmp::core
