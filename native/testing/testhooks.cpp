// Entry points into the mod's native internals for the test suite and the benchmarks. Built only
// with KMP_TEST_HOOKS (the development and sanitizer builds), never into a wheel for users.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bridge/json_writer.hpp"
#include "bridge/module_init.hpp"
#include "core/http_answer.hpp"
#include "core/http_client.hpp"
#include "core/json_text.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nb = nanobind;

namespace {

// The result is bytes, so a test compares exactly what append_json wrote, with no decoding in
// between.
nb::bytes json_text(nb::handle value, bool spaced) {
  std::string out;
  kmp::append_json(out, value, kmp::JsonStyle{spaced});
  return nb::bytes(out.data(), out.size());
}

std::string float_text(double value) {
  std::string out;
  kmp::core::append_float_text(out, value);
  return out;
}

// Works on whole code points: a character beyond U+FFFF counts once, and a lone surrogate reaches
// append_json_string as itself, where a conversion to UTF-8 would raise.
std::string escape_json(const nb::str &text) {
  Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n < 0) throw nb::python_error();
  // The copy belongs to the caller and comes from Python's allocator, so PyMem_Free must release
  // it, also when appending throws.
  std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> points(PyUnicode_AsUCS4Copy(text.ptr()),
                                                         &PyMem_Free);
  if (!points) throw nb::python_error();
  std::string out;
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  kmp::core::append_json_string(out, reinterpret_cast<const char32_t *>(points.get()), (size_t)n);
  return out;
}

nb::tuple client_post(kmp::core::HttpClient &c, const std::string &url, const nb::bytes &body,
                      long connect_timeout_ms, long timeout_ms, long abort_after_ms,
                      const std::string &idempotency_key) {
  // Copied while the GIL is still held, so the POST below reads no Python object.
  std::string payload(body.c_str(), body.size());
  auto start = std::chrono::steady_clock::now();
  // Time counts from before the POST starts, so a slow name lookup uses it up too; with
  // abort_after_ms 0 the first check already answers true.
  auto abort_check = [&] {
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(abort_after_ms);
  };
  // The lambda bounds the GIL release: the GIL is held again before the result tuple, made of
  // Python objects, is built. A negative abort_after_ms passes an empty AbortCheck.
  auto r = [&] {
    nb::gil_scoped_release unlocked;
    return c.post_form(url, payload, connect_timeout_ms, timeout_ms,
                       abort_after_ms >= 0 ? kmp::core::AbortCheck(abort_check)
                                           : kmp::core::AbortCheck(),
                       idempotency_key);
  }();
  return nb::make_tuple(r.ok, r.aborted, r.status, r.reason, r.error);
}

// The answer parser fed `data` cut at `splits` (offsets), then the end of the connection if the
// answer is not complete by then.
nb::dict parse_answer(const nb::bytes &data, std::vector<size_t> splits) {
  std::string body;
  kmp::core::http::AnswerParser parser(&body);
  const char *p = data.c_str();
  const size_t n = data.size();
  // The end of the data is the last cut, so the tail is fed too; without splits the whole answer
  // goes in as one piece.
  splits.push_back(n);
  size_t at = 0, surplus = 0;
  for (size_t cut : splits) {
    // Keeps cuts ascending and inside the data. With 10 bytes and splits 4, 2, 50 the cuts become
    // 4, 4, 10, 10, so the second and fourth feeds are empty.
    cut = std::min(std::max(cut, at), n);
    if (parser.done() || parser.failed()) break;
    size_t used = parser.feed(p + at, cut - at);
    // Counts what follows the answer up to the end of the data, pieces not yet fed included: with
    // n 20, at 4 and used 6, surplus is 10.
    if (parser.done() && parser.framing_error().empty()) surplus = n - (at + used);
    at = cut;
  }
  // Tells the parser that the connection closed, which may complete an answer or make it an error;
  // a finished parser is left alone.
  if (!parser.done() && !parser.failed()) parser.end_of_stream();
  nb::dict out;
  out["status"] = parser.status();
  // Header bytes need not be valid UTF-8, so the reason is handed over undecoded.
  out["reason"] = nb::bytes(parser.reason().data(), parser.reason().size());
  out["framing"] = kmp::core::http::framing_name(parser.framing());
  out["body"] = nb::bytes(body.data(), body.size());
  out["keep_alive"] = parser.done() && parser.keep_alive();
  out["error"] = parser.error();
  out["framing_error"] = parser.framing_error();
  out["surplus"] = surplus;
  return out;
}

// Shared by every slow resolver; atomic because client_post runs lookups without the GIL, while
// another thread may read the count.
std::atomic<long> resolver_calls{0};

// The system's resolver, `delay_ms` late: a slow name service.
kmp::core::Resolver slow_resolver(long delay_ms) {
  // The delay is captured by value, since the resolver outlives this call.
  return [delay_ms](const std::string &host, const std::string &port,
                    std::vector<kmp::core::ResolvedAddress> &addresses) {
    // Counted before the sleep, so a test can see a lookup that is still under way.
    resolver_calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return kmp::core::system_resolve(host, port, addresses);
  };
}

}  // namespace

NB_MODULE(_testhooks, m) {
  kmp::begin_module(m, "Test and benchmark entry points into the mod's native internals.");

  m.def("json_text", &json_text, nb::arg("value").none(), nb::arg("spaced") = false,
        "JSON text of `value` as the feed writer writes it (spaced: json.dumps' default "
        "separators).");
  m.def("float_text", &float_text, nb::arg("value"),
        "The text the feed writer writes for a float.");
  m.def("escape_json", &escape_json, nb::arg("text"),
        "The quoted JSON string the feed writer writes for `text`.");
  m.def("parse_answer", &parse_answer, nb::arg("data"), nb::arg("splits") = std::vector<size_t>(),
        "What the HTTP client reads from the answer `data` fed in pieces cut at the offsets "
        "`splits`, then the end of the connection: a dict of status, reason, framing, body, "
        "keep_alive, error (no status), framing_error (a status, the connection closed), "
        "surplus (bytes past the answer).");
  m.def(
      "resolver_calls", [] { return resolver_calls.load(); },
      "How many lookups the slow resolvers of this module have begun.");

  nb::class_<kmp::core::HttpClient>(m, "HttpClient",
                                    "The feed writer's HTTP client: one kept-alive connection.")
      .def(nb::init<>())
      .def(
          "__init__",
          [](kmp::core::HttpClient *self, long resolve_delay_ms) {
            // nanobind passes storage that holds no object yet, so the client is constructed in
            // place.
            new (self) kmp::core::HttpClient(slow_resolver(resolve_delay_ms));
          },
          nb::arg("resolve_delay_ms"),
          "A client whose name lookups take resolve_delay_ms longer than the system's.")
      .def("post", &client_post, nb::arg("url"), nb::arg("body"), nb::arg("connect_timeout_ms"),
           nb::arg("timeout_ms"), nb::arg("abort_after_ms") = -1,
           nb::arg("idempotency_key") = std::string(),
           "POSTs `body`; (ok, aborted, status, reason, error). The abort check answers true once "
           "abort_after_ms have passed (never when negative).")
      .def("forget_connection", &kmp::core::HttpClient::forget_connection);
}
