// Raising the Python exception classes that callers expect, from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kmp {

namespace nb = nanobind;

// Raises the OSError subclass that matches `errnum` (FileNotFoundError, PermissionError,
// IsADirectoryError, ...), with errno, strerror and filename set, as Python's own I/O does.
[[noreturn]] void raise_os_error(int errnum, const std::string &filename);

// Raises `exc_type(message)`.
[[noreturn]] void raise_python(PyObject *exc_type, const std::string &message);

// Raises UnicodeDecodeError("utf-8", data, start, end, reason) for bytes that are not UTF-8.
[[noreturn]] void raise_unicode_decode_error(const std::string &data, Py_ssize_t start,
                                             Py_ssize_t end, const char *reason);

}  // namespace kmp
