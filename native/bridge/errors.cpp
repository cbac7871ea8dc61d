#include "bridge/errors.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace kmp {

void raise_os_error(int errnum, const std::string &filename) {
  nb::object name = nb::steal(
      PyUnicode_DecodeFSDefaultAndSize(filename.data(), (Py_ssize_t)filename.size()));
  if (!name.is_valid()) throw nb::python_error();
  errno = errnum;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw nb::python_error();
}

namespace {

const char *file_kind(unsigned mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link, never followed here";
  return "not a plain file";
}

}  // namespace

void raise_not_regular_file(unsigned mode, const std::string &filename) {
  nb::object name = nb::steal(
      PyUnicode_DecodeFSDefaultAndSize(filename.data(), (Py_ssize_t)filename.size()));
  if (!name.is_valid()) throw nb::python_error();
  raise_not_regular_file(mode, name);
}

void raise_not_regular_file(unsigned mode, nb::handle filename) {
  std::string text = std::string("not a regular file (") + file_kind(mode) + ")";
  int err = S_ISLNK(mode) ? ELOOP : EINVAL;
  nb::object args = nb::steal(Py_BuildValue("(isO)", err, text.c_str(), filename.ptr()));
  if (!args.is_valid()) throw nb::python_error();
  PyErr_SetObject(PyExc_OSError, args.ptr());
  throw nb::python_error();
}

void raise_python(PyObject *exc_type, const std::string &message) {
  PyErr_SetString(exc_type, message.c_str());
  throw nb::python_error();
}

void raise_unicode_decode_error(const std::string &data, Py_ssize_t start, Py_ssize_t end,
                                const char *reason) {
  nb::object exc = nb::steal(PyUnicodeDecodeError_Create(
      "utf-8", data.data(), (Py_ssize_t)data.size(), start, end, reason));
  if (!exc.is_valid()) throw nb::python_error();
  PyErr_SetObject(PyExceptionInstance_Class(exc.ptr()), exc.ptr());
  throw nb::python_error();
}

std::string short_repr(PyObject *o, Py_ssize_t max_chars) {
  std::string text;
  nb::object repr = nb::steal(PyObject_Repr(o));
  if (repr.is_valid()) {
    // Cut by characters, not bytes, so that the text stays valid UTF-8.
    Py_ssize_t length = PyUnicode_GetLength(repr.ptr());
    nb::object cut = length > max_chars ? nb::steal(PyUnicode_Substring(repr.ptr(), 0, max_chars))
                                        : repr;
    Py_ssize_t n = 0;
    const char *s = cut.is_valid() ? PyUnicode_AsUTF8AndSize(cut.ptr(), &n) : nullptr;
    if (s) {
      text.assign(s, (size_t)n);
      if (length > max_chars) text += "...";
    }
  }
  if (text.empty()) {
    PyErr_Clear();
    text = "<unprintable ";
    text += Py_TYPE(o)->tp_name;
    text += " object>";
  }
  return text;
}

}  // namespace kmp
