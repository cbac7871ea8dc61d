#include "modules/runenv/run_records.hpp"

#include "bridge/gil.hpp"
#include "bridge/py.hpp"

namespace kmp {

namespace {

// callable(*args), for a call into sqlite3 that may wait for a lock with the GIL released.
// A thread that the interpreter's exit meets in such a wait is ended by a forced unwind when it
// takes the GIL back; it parks here instead, since the frames of ours above (catch-alls, owned
// references) must not see it. Only that unwind can reach the handler: the C API throws no C++
// exception. Nothing with a destructor lives inside the try block.
PyObject *call_that_may_wait(PyObject *callable, PyObject *args) noexcept {
  PyObject *result = nullptr;
  try {
    result = PyObject_Call(callable, args, nullptr);
  } catch (...) {
    park_thread_forever();
  }
  return result;
}

nb::object call_method_that_may_wait(nb::handle obj, const char *name, nb::handle args) {
  nb::object method = checked(PyObject_GetAttrString(obj.ptr(), name));
  return checked(call_that_may_wait(method.ptr(), args.ptr()));
}

}  // namespace

nb::object open_run_records(const std::string &path) {
  nb::object connect = nb::module_::import_("sqlite3").attr("connect");
  nb::object bytes = checked(PyBytes_FromStringAndSize(path.data(), (Py_ssize_t)path.size()));
  nb::object args = nb::make_tuple(bytes);
  return checked(call_that_may_wait(connect.ptr(), args.ptr()));
}

void execute(nb::handle cursor, nb::handle sql, nb::handle values) {
  call_method_that_may_wait(cursor, "execute", nb::make_tuple(sql, values));
}

void Transaction::commit() {
  call_method_that_may_wait(connection_, "commit", nb::tuple());
  committed_ = true;
}

Transaction::~Transaction() {
  if (committed_ || !connection_.is_valid()) return;
  // The failure that ended the transaction is the one worth reporting: kept aside meanwhile.
  nb::error_scope failure;
  PyObject *rollback = PyObject_GetAttrString(connection_.ptr(), "rollback");
  PyObject *args = rollback ? PyTuple_New(0) : nullptr;
  PyObject *result = args ? call_that_may_wait(rollback, args) : nullptr;
  Py_XDECREF(result);
  Py_XDECREF(args);
  Py_XDECREF(rollback);
  PyErr_Clear();
}

}  // namespace kmp
