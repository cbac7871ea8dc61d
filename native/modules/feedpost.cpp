/*
 * Exposes the feed writer to Python as the class FeedWriter, and adds a single form POST that
 * needs no writer. The class bindings are thin: they convert Python values and call the C++
 * writer, which holds the queues and does the posting and spooling. The single POST checks its
 * arguments with the GIL held, sends through a client shared by the process, under a lock and
 * without the GIL, and turns the outcome into a tuple or an exception. Importing the module also
 * registers an exit hook that flushes the writers that deliver in the background.
 */
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "modules/feedpost/feed_writer.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace nb = nanobind;
using kmp::FeedWriter;

namespace {

// Construction allocates Python objects, and a collection that an allocation runs may run Python
// code that finds the half-built instance (a gc.get_objects() walk) and calls __init__ on it again.
void construct(FeedWriter *self, std::string url) {
  kmp::ConstructionGuard guard(self, "FeedWriter");
  // nanobind hands `__init__` storage that is allocated but not yet constructed, so the writer is
  // built in place; the guard is declared first so that it spans the whole construction.
  new (self) FeedWriter(std::move(url));
}

// The writer owns Python objects (its queue dict and lists), so the cyclic collector must be able
// to walk and drop them: a queue that refers back to its writer would otherwise never be freed.
// The zero entry ends the table.
PyType_Slot feed_writer_slots[] = {
    {Py_tp_traverse, (void *)&FeedWriter::tp_traverse},
    {Py_tp_clear, (void *)&FeedWriter::tp_clear},
    {0, nullptr},
};

// The client of _post_form: one connection kept across the posts of a resend. It lives as long as
// the process (a thread may still be posting while the interpreter exits); a forked child makes
// its own rather than share the parent's connection or inherit a lock held by a parent's thread.
struct Poster {
  // Held for a whole POST, so threads take turns on the one connection.
  std::mutex lock;
  kmp::core::HttpClient client;
};

// Looked up with the GIL held, so that the threads of one process agree on it.
Poster &poster() {
  static Poster *instance = nullptr;  // never destroyed, see above
  static pid_t owner = 0;
  // After a fork the child inherits a non-null `instance`, so the process id decides. For example,
  // process 100 posts and then forks 101: in the child `owner` is still 100, so a new poster is
  // made, and storing 101 below makes later calls reuse it.
  if (!instance || owner != ::getpid()) {
    // The parent's poster is left alone: its socket and its lock belong to the parent.
    instance = new Poster();
    owner = ::getpid();
  }
  return *instance;
}

// Raising a Python exception needs the GIL, so the argument checks come before it is released, and
// a failure of the POST itself is carried out of the lambda in `result` and raised afterwards.
nb::tuple post_form(const std::string &url, const nb::bytes &body, double connect_timeout,
                    double timeout, const std::optional<std::string> &idempotency_key,
                    const std::optional<std::string> &run_end_header) {
  // Written as negations so that NaN, which compares false with everything, is refused along with
  // zero and negative values.
  if (!(connect_timeout > 0) || !(timeout > 0))
    kmp::raise_python(PyExc_ValueError, "time-outs must be positive numbers of seconds");
  if (url.find('\0') != std::string::npos)
    kmp::raise_python(PyExc_ValueError, "the URL contains a NUL character");
  // An absent key and an empty one reach the client alike, as an empty string; the same holds for
  // the run end below.
  std::string key = idempotency_key.value_or(std::string());
  if (!kmp::core::is_header_field_value(key))
    kmp::raise_python(PyExc_ValueError,
                      "the idempotency key must be printable ASCII without leading or trailing "
                      "spaces");
  std::string run_end = run_end_header.value_or(std::string());
  if (!kmp::core::is_header_field_value(run_end))
    kmp::raise_python(PyExc_ValueError,
                      "the run end must be printable ASCII without leading or trailing spaces");
  // The size is passed explicitly, so a NUL byte in the body does not cut it short.
  std::string data(body.c_str(), body.size());
  Poster &p = poster();
  // Python runs signal handlers in the main thread only, so a POST from another thread has no
  // handler to wait for and is not abandoned this way.
  bool main = kmp::on_main_thread();
  auto result = [&] {
    // The GIL goes first and the lock second: a thread waiting for its turn with the GIL held
    // would stop the other Python threads for the length of someone else's POST. On the way out
    // the order reverses, so the lock is free before this thread waits for the GIL.
    kmp::GilRelease unlocked;
    std::lock_guard<std::mutex> held(p.lock);
    // A pending signal whose handler raises (Ctrl-C) abandons the POST, as in the feed writer.
    auto abandon = [&] { return main && unlocked.pending_signal_raised(); };
    return p.client.post_form(url, data, kmp::core::to_ms(connect_timeout),
                              kmp::core::to_ms(timeout), abandon, key, run_end);
  }();
  // Checked before `result`, so that Ctrl-C surfaces as the handler's own exception and not as a
  // ConnectionError about the abandoned POST.
  if (PyErr_Occurred()) throw nb::python_error();  // the handler's exception
  // The status is not looked at here: it is returned as it came, and judging it is up to the
  // caller.
  if (!result.ok)
    kmp::raise_python(PyExc_ConnectionError,
                      "feed group POST to " + url + " failed: " + result.error);
  return nb::make_tuple(result.status, nb::str(result.reason.c_str(), result.reason.size()));
}

}  // namespace

NB_MODULE(feedpost, m) {
  kmp::begin_module(m,
                    "Buffering feeds by kind and posting them to the feed service as feed groups.");
  kmp::feed_writer_global_init();
  FeedWriter::register_fork_handler();

  nb::class_<FeedWriter> cls(m, "FeedWriter", nb::type_slots(feed_writer_slots),
                             "Holds the feeds of a run per kind and posts them in batches.");
  // nanobind turns None away from an annotated argument unless `.none()` is given; where it is,
  // None gets through and the code behind the member decides what to do with it.
  cls.def("__init__", &construct, nb::arg("url"),
          "A writer posting to `url`, with empty queues; performs no input or output.")
      .def("write", &FeedWriter::write, nb::arg("key").none(), nb::arg("arr").none(),
           "Queues the feeds of `arr` under the kind `key`, flushing first when a flush is due.")
      .def(
          "should_flush",
          [](const FeedWriter &w, nb::handle portfolio_feed) {
            return w.should_flush(kmp::truthy(portfolio_feed));
          },
          nb::arg("portfolio_feed").none(),
          "Whether a write (for portfolio feeds or not) flushes first.")
      .def("flush", &FeedWriter::flush, "Posts everything queued as one feed group.")
      .def(
          "_form_body",
          [](FeedWriter &w) {
            std::string body = w.form_body();
            return nb::bytes(body.data(), body.size());
          },
          "The form body a flush would post now, without posting or changing anything.")
      .def_rw("url", &FeedWriter::url)
      .def_prop_rw(
          "cnt", [](FeedWriter &w) { return w.cnt().get(); },
          [](FeedWriter &w, nb::handle v) { w.cnt().set(v); }, nb::arg("value").none())
      .def_prop_rw("last_flush_time", &FeedWriter::last_flush_time,
                   &FeedWriter::set_last_flush_time)
      .def_prop_rw(
          "portfolio_feed_counter", [](FeedWriter &w) { return w.portfolio_feed_counter().get(); },
          [](FeedWriter &w, nb::handle v) { w.portfolio_feed_counter().set(v); },
          nb::arg("value").none())
      .def_prop_rw("feeds_queue", &FeedWriter::feeds_queue,
                   [](FeedWriter &w, nb::handle q) { w.set_feeds_queue(q); })
      .def_prop_rw("connect_timeout", &FeedWriter::connect_timeout,
                   &FeedWriter::set_connect_timeout)
      .def_prop_rw("timeout", &FeedWriter::timeout, &FeedWriter::set_timeout)
      .def_prop_rw(
          "spool_dir", [](FeedWriter &w) { return w.spool().dir(); },
          [](FeedWriter &w, nb::handle folder) { w.spool().set_dir(folder); },
          nb::arg("folder").none())
      .def_prop_rw(
          "spool_name", [](FeedWriter &w) { return w.spool().name; },
          [](FeedWriter &w, std::string name) { w.spool().name = std::move(name); })
      .def_prop_rw("feed_delivery", &FeedWriter::delivery, &FeedWriter::set_delivery)
      .def_prop_rw(
          "feed_queue_bytes", &FeedWriter::queue_bytes,
          [](FeedWriter &w, nb::handle v) { w.set_queue_bytes(v); }, nb::arg("value").none())
      .def_prop_rw(
          "feed_drain_seconds", &FeedWriter::drain_seconds,
          [](FeedWriter &w, nb::handle v) { w.set_drain_seconds(v); }, nb::arg("value").none())
      .def("_configure_delivery", &FeedWriter::configure_delivery, nb::arg("settings"),
           "Takes feed_delivery, feed_queue_bytes and feed_drain_seconds from a settings "
           "mapping; ValueError naming the key for a value it cannot take.")
      .def("tell_run_end", &FeedWriter::tell_run_end, nb::arg("end"),
           nb::arg("algorithm_id").none(), nb::arg("backtest_id").none(),
           "Tells the run's end ('finished', 'failed' or 'interrupted') on the last group of the "
           "next flush, posted even when empty (or of the next spool when that flush fails), "
           "as the Kmp-Run-End header.")
      .def_prop_ro("run_end", &FeedWriter::run_end,
                   "The Kmp-Run-End header value still to be sent, or None.")
      .def("spool_queued", &FeedWriter::spool_queued,
           "Spools everything queued as the group the next flush would post and empties the "
           "lists; returns the spool file's path, or None when nothing was queued.");

  // These are the interned strings that feed_kind_index compares by identity first, in index
  // order, so a kind taken from `FeedWriter.keys` is found without comparing text.
  nb::list keys;
  PyObject *const *kinds = kmp::feed_kind_strings();
  for (int i = 0; i < kmp::kFeedKindCount; ++i) keys.append(nb::handle(kinds[i]));
  cls.attr("keys") = keys;
  cls.attr("threshold") = FeedWriter::kThreshold;

  // Background writers hand over and wait for their senders, bounded, before the interpreter
  // is gone.
  m.def("_flush_background_writers", &FeedWriter::flush_background_writers_at_exit);
  // atexit runs its callbacks last in, first out, so handlers registered after this import run
  // before the flush, and feeds they write are still covered by it.
  nb::module_::import_("atexit").attr("register")(m.attr("_flush_background_writers"));

  m.def("_post_form", &post_form, nb::arg("url"), nb::arg("body"),
        nb::arg("connect_timeout") = FeedWriter::kDefaultConnectTimeout,
        nb::arg("timeout") = FeedWriter::kDefaultTimeout,
        nb::arg("idempotency_key").none() = nb::none(), nb::arg("run_end").none() = nb::none(),
        "POSTs a form body as the feed writer does, with the group's key and the run's end "
        "(the Kmp-Run-End header) when given; returns "
        "(status, reason). ConnectionError when no answer comes.");
}
