// The writer's queue: the dict `feeds_queue` of kind name -> list of feeds, which Python code may
// read, change or replace at any time, and the group a flush takes out of it.
#pragma once

#include <nanobind/nanobind.h>

#include "core/delivery_state.hpp"
#include "core/feed_layouts.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// The feed kinds, in the order a flush visits them.
constexpr int kFeedKindCount = (int)core::feed_layouts::kKindCount;
inline constexpr const auto &kFeedKindNames = core::feed_layouts::kKindNames;
// The kind whose writes count towards the flush that follows the first day's portfolio.
constexpr int kPortfolioFeeds = (int)core::feed_layouts::kind_index("portfolio_feeds");
static_assert(kPortfolioFeeds < kFeedKindCount);

using core::KindCounts;

// Interned Python strings of the kind names (created on first use; kept for the process).
PyObject *const *feed_kind_strings();

// Index of the kind `key` names, or -1 when it is none of them.
int feed_kind_index(PyObject *key);

// A feed group taken out of the queue: per kind, the list the feeds came from and the feeds
// themselves (a tuple, so that nothing can change it).
struct TakenGroup {
  struct Kind {
    int kind = 0;
    nb::object list;
    nb::object feeds;
    std::vector<std::pair<Py_ssize_t, std::string>>
        set_aside;  // feeds JSON could not carry, and why
  };
  std::array<Kind, kFeedKindCount> kinds;
  int count = 0;
  std::string key;  // the key it is posted under; empty when no flush holds it

  bool empty() const { return count == 0; }
  void clear() noexcept;
  KindCounts counts() const;
};

class FeedQueue {
 public:
  FeedQueue();

  // feeds_queue (a new one when a collection cleared it).
  nb::object dict();
  void set_dict(nb::handle queue);  // TypeError unless a dict

  // The kind's list, borrowed from the cache, which nothing can drop before the caller's next
  // call into Python; nullptr unless cached and current.
  PyObject *cached_list(int kind) const {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *queue = queue_.ptr();
    if (queue && queue == cached_queue_ &&
        ((PyDictObject *)queue)->ma_version_tag == cached_version_)
      return cached_lists_[kind].ptr();  // nullptr when not cached yet
#endif
    (void)kind;
    return nullptr;
  }
  // The kind's list as feeds_queue holds it now; invalid when absent and !create. TypeError when
  // the entry is no list. May run Python code (a key's __eq__), which may replace the queue.
  nb::object list(int kind, bool create);

  // Moves what is queued into `group` (whose kinds are empty), kind by kind: everything, or at
  // most `front[kind]` feeds from the front of each kind's list.
  void take(TakenGroup &group, const KindCounts *front = nullptr);
  // Puts `group`'s feeds back at the front of their kinds' lists and empties it; loses nothing
  // (an error is reported as unraisable) and leaves any pending exception as it was.
  void put_back(TakenGroup &group) noexcept;
  // A copy of everything queued, the lists left as they are.
  TakenGroup snapshot();

  int traverse(visitproc visit, void *arg) const;
  void clear() noexcept;

 private:
  nb::object list_in(const nb::object &queue, int kind, bool create);

  nb::object queue_;  // dict: kind name -> list of feeds
  // The lists of queue_ as last looked up, valid while queue_ has not changed since.
  nb::object cached_lists_[kFeedKindCount];
  PyObject *cached_queue_ = nullptr;
  uint64_t cached_version_ = 0;
};

}  // namespace kmp
