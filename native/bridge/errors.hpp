// Raising the Python exception classes that callers expect, from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kmp::core {
class FileError;
}  // namespace kmp::core

namespace kmp {

namespace nb = nanobind;

// Raises the OSError subclass that matches `errnum` (FileNotFoundError, PermissionError,
// IsADirectoryError, ...), with errno, strerror and filename set, as Python's own I/O does.
[[noreturn]] void raise_os_error(int errnum, const std::string &filename);

// Raises, for a failed core file operation, the OSError subclass Python's own file functions
// raise for the same failure: raise_os_error, or raise_not_regular_file for a path that is no
// regular file.
[[noreturn]] void raise_file_error(const core::FileError &e);

// Raises OSError(EINVAL, "not a regular file (a FIFO)", filename): a file that must be read or
// written whole and at once (a settings, strategy or identity file) is a FIFO, a device, ...
// `mode` is the file's st_mode; a symbolic link (never followed for the mod's own files) gives
// ELOOP instead of EINVAL.
[[noreturn]] void raise_not_regular_file(unsigned mode, const std::string &filename);
// The same with the filename as the caller gave it (a str, say).
[[noreturn]] void raise_not_regular_file(unsigned mode, nb::handle filename);

// Raises `exc_type(message)`.
[[noreturn]] void raise_python(PyObject *exc_type, const std::string &message);

// Raises UnicodeDecodeError("utf-8", data, start, end, reason) for bytes that are not UTF-8.
[[noreturn]] void raise_unicode_decode_error(const std::string &data, Py_ssize_t start,
                                             Py_ssize_t end, const char *reason);

// The repr of `o` cut to `max_chars` characters (with "..." when cut), for error messages; never
// fails: an object whose repr raises gives "<unprintable TYPE object>".
std::string short_repr(PyObject *o, Py_ssize_t max_chars = 200);

}  // namespace kmp
