#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bridge/feed_writer.hpp"
#include "bridge/json_writer.hpp"
#include "core/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace nb = nanobind;
using kmp::FeedWriter;

namespace {

// Instances whose construction is under way. Construction allocates Python objects, and a
// collection that an allocation runs may run Python code that finds the half-built instance
// (a gc.get_objects() walk) and calls __init__ on it again.
std::vector<void *> under_construction;  // guarded by the GIL

void construct(FeedWriter *self, std::string url) {
  auto &building = under_construction;
  if (std::find(building.begin(), building.end(), (void *)self) != building.end())
    throw nb::builtin_exception(nb::exception_type::runtime_error,
                                "FeedWriter.__init__ called again while the instance is being built");
  building.push_back(self);
  struct Done {
    void *self;
    ~Done() {
      auto &b = under_construction;
      b.erase(std::find(b.begin(), b.end(), self));
    }
  } done{self};
  new (self) FeedWriter(std::move(url));
}

PyType_Slot feed_writer_slots[] = {
    {Py_tp_traverse, (void *)&FeedWriter::tp_traverse},
    {Py_tp_clear, (void *)&FeedWriter::tp_clear},
    {0, nullptr},
};

}  // namespace

NB_MODULE(feedpost, m) {
  // The mod's objects live until the process ends, held by the host's environment and loggers;
  // some are still alive when the interpreter tears the modules down, which is not a leak.
  nb::set_leak_warnings(false);
  m.doc() = "Buffering feeds by kind and posting them to the feed service as feed groups.";
  kmp::feed_writer_global_init();

  nb::class_<FeedWriter> cls(m, "FeedWriter", nb::type_slots(feed_writer_slots),
                             "Holds the feeds of a run per kind and posts them in batches.");
  cls.def("__init__", &construct, nb::arg("url"),
          "A writer posting to `url`, with empty queues; performs no input or output.")
      .def("write", &FeedWriter::write, nb::arg("key").none(), nb::arg("arr").none(),
           "Queues the feeds of `arr` under the kind `key`, flushing first when a flush is due.")
      .def(
          "should_flush",
          [](const FeedWriter &w, nb::handle portfolio_feed) {
            int truth = PyObject_IsTrue(portfolio_feed.ptr());
            if (truth < 0) throw nb::python_error();
            return w.should_flush(truth != 0);
          },
          nb::arg("portfolio_feed").none(), "Whether a write (for portfolio feeds or not) flushes first.")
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
          "cnt", [](const FeedWriter &w) { return w.cnt.get(); },
          [](FeedWriter &w, nb::handle v) { w.cnt.set(v); }, nb::arg("value").none())
      .def_rw("last_flush_time", &FeedWriter::last_flush_time)
      .def_prop_rw(
          "portfolio_feed_counter", [](const FeedWriter &w) { return w.portfolio_feed_counter.get(); },
          [](FeedWriter &w, nb::handle v) { w.portfolio_feed_counter.set(v); },
          nb::arg("value").none())
      .def_prop_rw("feeds_queue", &FeedWriter::feeds_queue,
                   [](FeedWriter &w, nb::handle q) { w.set_feeds_queue(q); })
      .def_prop_rw("connect_timeout", &FeedWriter::connect_timeout,
                   &FeedWriter::set_connect_timeout)
      .def_prop_rw("timeout", &FeedWriter::timeout, &FeedWriter::set_timeout);

  nb::list keys;
  PyObject *const *kinds = kmp::feed_kind_strings();
  for (int i = 0; i < kmp::kFeedKindCount; ++i) keys.append(nb::handle(kinds[i]));
  cls.attr("keys") = keys;
  cls.attr("threshold") = FeedWriter::kThreshold;

  m.def(
      "_json_text",
      [](nb::handle value, bool spaced) {
        std::string out;
        kmp::append_json(out, value, kmp::JsonStyle{spaced});
        return nb::bytes(out.data(), out.size());
      },
      nb::arg("value").none(), nb::arg("spaced") = false,
      "JSON text of `value` as the feed writer writes it (spaced: json.dumps' default separators).");

  // Test and benchmark handle on the writer's HTTP client: one kept-alive connection per object.
  using kmp::core::HttpClient;
  nb::class_<HttpClient>(m, "_HttpClient")
      .def(nb::init<>())
      .def(
          "post",
          [](HttpClient &c, const std::string &url, nb::bytes body, long connect_timeout_ms,
             long timeout_ms, long abort_after_ms) {
            std::string payload(body.c_str(), body.size());
            auto start = std::chrono::steady_clock::now();
            auto abort_check = [&] {
              return std::chrono::steady_clock::now() - start >=
                     std::chrono::milliseconds(abort_after_ms);
            };
            auto r = [&] {
              nb::gil_scoped_release unlocked;
              return c.post_form(url, payload, connect_timeout_ms, timeout_ms,
                                 abort_after_ms >= 0 ? kmp::core::AbortCheck(abort_check)
                                                     : kmp::core::AbortCheck());
            }();
            return nb::make_tuple(r.ok, r.aborted, r.status, r.reason, r.error);
          },
          nb::arg("url"), nb::arg("body"), nb::arg("connect_timeout_ms"), nb::arg("timeout_ms"),
          nb::arg("abort_after_ms") = -1,
          "POSTs `body`; (ok, aborted, status, reason, error). The abort check answers true once "
          "abort_after_ms have passed (never when negative).")
      .def("forget_connection", &HttpClient::forget_connection);
}
