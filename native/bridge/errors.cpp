/*
 * Turns failures on the C++ side into Python exceptions. Each raising function sets Python's error
 * indicator and then throws nb::python_error, which picks that error up, so the GIL must be held.
 * File errors are sorted by their dynamic type, and paths given as bytes are decoded before the
 * exception is built. Separately, short_repr() makes bounded text for messages and falls back to
 * the type name.
 */
#include "bridge/errors.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "bridge/py.hpp"
#include "core/files.hpp"

namespace kmp {

namespace {

// Uses the filesystem encoding and its error handler, so on POSIX a path that is not valid UTF-8
// still becomes a str.
nb::object fs_text(const std::string &filename) {
  return checked(PyUnicode_DecodeFSDefaultAndSize(filename.data(), (Py_ssize_t)filename.size()));
}

}  // namespace

void raise_os_error(int errnum, const std::string &filename) {
  nb::object name = fs_text(filename);
  // Set only after the decoding, whose calls may change errno; the next call reads it to choose
  // the OSError subclass.
  errno = errnum;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw nb::python_error();
}

void raise_file_error(const core::FileError &e) {
  if (const auto *special = dynamic_cast<const core::NotRegularFile *>(&e))
    raise_not_regular_file(special->mode(), special->path());
  raise_os_error(e.code().value(), e.path());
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
  raise_not_regular_file(mode, fs_text(filename));
}

void raise_not_regular_file(unsigned mode, nb::handle filename) {
  std::string text = std::string("not a regular file (") + file_kind(mode) + ")";
  int err = S_ISLNK(mode) ? ELOOP : EINVAL;
  // The tuple becomes OSError's constructor arguments: a FIFO gives (EINVAL, "not a regular file
  // (a FIFO)", filename).
  nb::object args = checked(Py_BuildValue("(isO)", err, text.c_str(), filename.ptr()));
  PyErr_SetObject(PyExc_OSError, args.ptr());
  throw nb::python_error();
}

void raise_python(PyObject *exc_type, const std::string &message) {
  PyErr_SetString(exc_type, message.c_str());
  throw nb::python_error();
}

void raise_unicode_decode_error(const std::string &data, Py_ssize_t start, Py_ssize_t end,
                                const char *reason) {
  nb::object exc = checked(PyUnicodeDecodeError_Create(
      "utf-8", data.data(), (Py_ssize_t)data.size(), start, end, reason));
  PyErr_SetObject(PyExceptionInstance_Class(exc.ptr()), exc.ptr());
  throw nb::python_error();
}

namespace {

// The repr of `o` cut to `max_chars` characters, cut by characters, not bytes, so that the text
// stays valid UTF-8.
std::string cut_repr(PyObject *o, Py_ssize_t max_chars) {
  nb::object repr = checked(PyObject_Repr(o));
  Py_ssize_t length = PyUnicode_GetLength(repr.ptr());
  if (length < 0) throw nb::python_error();
  nb::object cut = length > max_chars ? checked(PyUnicode_Substring(repr.ptr(), 0, max_chars))
                                      : repr;
  Py_ssize_t n = 0;
  // The buffer belongs to `cut`, hence the copy below. Lone surrogates make this fail, which sends
  // short_repr() to its fallback.
  const char *s = PyUnicode_AsUTF8AndSize(cut.ptr(), &n);
  if (!s) throw nb::python_error();
  std::string text(s, (size_t)n);
  // With a limit of 200, a 250-character repr ends up 203 long.
  if (length > max_chars) text += "...";
  return text;
}

}  // namespace

std::string short_repr(PyObject *o, Py_ssize_t max_chars) {
  try {
    std::string text = cut_repr(o, max_chars);
    // An empty repr takes the fallback too.
    if (!text.empty()) return text;
  } catch (nb::python_error &) {
    // A message about `o` must not fail because of `o`.
  }
  return std::string("<unprintable ") + Py_TYPE(o)->tp_name + " object>";
}

}  // namespace kmp
