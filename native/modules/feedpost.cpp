#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bridge/errors.hpp"
#include "bridge/feed_writer.hpp"
#include "bridge/gil.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/writer_spool.hpp"
#include "core/http_client.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>

namespace nb = nanobind;
using kmp::FeedWriter;

namespace {

PyType_Slot feed_writer_slots[] = {
    {Py_tp_traverse, (void *)&FeedWriter::tp_traverse},
    {Py_tp_clear, (void *)&FeedWriter::tp_clear},
    {0, nullptr},
};

// The client of _post_form: one connection kept across the posts of a resend. It lives as long as
// the process (a thread may still be posting while the interpreter exits); a forked child makes
// its own rather than share the parent's connection.
struct Poster {
  std::mutex lock;
  std::unique_ptr<kmp::core::HttpClient> client;
  pid_t owner = 0;
};

Poster &poster() {
  static Poster *instance = new Poster();  // never destroyed, see above
  return *instance;
}

nb::tuple post_form(const std::string &url, nb::bytes body, double connect_timeout,
                    double timeout) {
  if (!(connect_timeout > 0) || !(timeout > 0))
    kmp::raise_python(PyExc_ValueError, "time-outs must be positive numbers of seconds");
  if (url.find('\0') != std::string::npos)
    kmp::raise_python(PyExc_ValueError, "the URL contains a NUL character");
  std::string data(body.c_str(), body.size());
  kmp::core::PostResult result;
  {
    kmp::GilRelease unlocked;
    Poster &p = poster();
    std::lock_guard<std::mutex> held(p.lock);
    if (!p.client || p.owner != ::getpid()) {
      if (p.client) (void)p.client.release();  // the parent's handle: its socket is not ours
      p.client = std::make_unique<kmp::core::HttpClient>();
      p.owner = ::getpid();
    }
    result = p.client->post_form(url, data, kmp::timeout_ms(connect_timeout), kmp::timeout_ms(timeout));
  }
  if (!result.ok)
    kmp::raise_python(PyExc_ConnectionError, "feed group POST to " + url + " failed: " + result.error);
  return nb::make_tuple(result.status, nb::str(result.reason.c_str(), result.reason.size()));
}

}  // namespace

NB_MODULE(feedpost, m) {
  // The mod's objects live until the process ends, held by the host's environment and loggers;
  // some are still alive when the interpreter tears the modules down, which is not a leak.
  nb::set_leak_warnings(false);
  m.doc() = "Buffering feeds by kind and posting them to the feed service as feed groups.";
  kmp::core::http_global_init();

  nb::class_<FeedWriter> cls(m, "FeedWriter", nb::type_slots(feed_writer_slots),
                             "Holds the feeds of a run per kind and posts them in batches.");
  cls.def(nb::init<std::string>(), nb::arg("url"))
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
      .def_rw("cnt", &FeedWriter::cnt)
      .def_rw("last_flush_time", &FeedWriter::last_flush_time)
      .def_rw("portfolio_feed_counter", &FeedWriter::portfolio_feed_counter)
      .def_prop_rw("feeds_queue", &FeedWriter::feeds_queue,
                   [](FeedWriter &w, nb::handle q) { w.set_feeds_queue(q); })
      .def_prop_rw("connect_timeout", &FeedWriter::connect_timeout,
                   &FeedWriter::set_connect_timeout)
      .def_prop_rw("timeout", &FeedWriter::timeout, &FeedWriter::set_timeout)
      .def_prop_rw("spool_dir", &FeedWriter::spool_dir,
                   [](FeedWriter &w, nb::handle folder) { w.set_spool_dir(folder); },
                   nb::arg("folder").none())
      .def_rw("spool_name", &FeedWriter::spool_name)
      .def("spool_queued", &FeedWriter::spool_queued,
           "Spools everything queued as the group the next flush would post and empties the "
           "lists; returns the spool file's path, or None when nothing was queued.");

  nb::list keys;
  PyObject *const *kinds = kmp::feed_kind_strings();
  for (int i = 0; i < kmp::kFeedKindCount; ++i) keys.append(nb::handle(kinds[i]));
  cls.attr("keys") = keys;
  cls.attr("threshold") = FeedWriter::kThreshold;

  m.def("_post_form", &post_form, nb::arg("url"), nb::arg("body"), nb::arg("connect_timeout") = 5.0,
        nb::arg("timeout") = 60.0,
        "POSTs a form body as the feed writer does; returns (status, reason). ConnectionError "
        "when no answer comes.");

  m.def(
      "_json_text",
      [](nb::handle value, bool spaced) {
        std::string out;
        kmp::append_json(out, value, kmp::JsonStyle{spaced});
        return nb::bytes(out.data(), out.size());
      },
      nb::arg("value").none(), nb::arg("spaced") = false,
      "JSON text of `value` as the feed writer writes it (spaced: json.dumps' default separators).");
}
