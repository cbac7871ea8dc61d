// Entry points into the mod's native internals for the test suite and the benchmarks. Built only
// with KMP_TEST_HOOKS (the development and sanitizer builds), never into a wheel for users.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bridge/json_writer.hpp"
#include "bridge/module_init.hpp"
#include "core/http_client.hpp"
#include "core/json_text.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace nb = nanobind;

namespace {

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

std::string escape_json(nb::str text) {
  Py_ssize_t n = PyUnicode_GetLength(text.ptr());
  if (n < 0) throw nb::python_error();
  std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> points(PyUnicode_AsUCS4Copy(text.ptr()),
                                                         &PyMem_Free);
  if (!points) throw nb::python_error();
  std::string out;
  static_assert(sizeof(Py_UCS4) == sizeof(char32_t));
  kmp::core::append_json_string(out, reinterpret_cast<const char32_t *>(points.get()), (size_t)n);
  return out;
}

nb::tuple client_post(kmp::core::HttpClient &c, const std::string &url, nb::bytes body,
                      long connect_timeout_ms, long timeout_ms, long abort_after_ms,
                      const std::string &idempotency_key) {
  std::string payload(body.c_str(), body.size());
  auto start = std::chrono::steady_clock::now();
  auto abort_check = [&] {
    return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(abort_after_ms);
  };
  auto r = [&] {
    nb::gil_scoped_release unlocked;
    return c.post_form(url, payload, connect_timeout_ms, timeout_ms,
                       abort_after_ms >= 0 ? kmp::core::AbortCheck(abort_check)
                                           : kmp::core::AbortCheck(),
                       idempotency_key);
  }();
  return nb::make_tuple(r.ok, r.aborted, r.status, r.reason, r.error);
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

  nb::class_<kmp::core::HttpClient>(m, "HttpClient",
                                    "The feed writer's HTTP client: one kept-alive connection.")
      .def(nb::init<>())
      .def("post", &client_post, nb::arg("url"), nb::arg("body"), nb::arg("connect_timeout_ms"),
           nb::arg("timeout_ms"), nb::arg("abort_after_ms") = -1,
           nb::arg("idempotency_key") = std::string(),
           "POSTs `body`; (ok, aborted, status, reason, error). The abort check answers true once "
           "abort_after_ms have passed (never when negative).")
      .def("forget_connection", &kmp::core::HttpClient::forget_connection);
}
