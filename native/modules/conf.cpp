// The user's settings file ~/.zentor/zentor.yml, parsed once per process and kept in the module
// attribute `conf`.
#include <nanobind/nanobind.h>

#include <new>
#include <optional>
#include <string>

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "bridge/yaml_construct.hpp"
#include "core/files.hpp"
#include "core/settings_table.hpp"
#include "core/text.hpp"
#include "core/yaml_compose.hpp"

namespace nb = nanobind;

namespace {

// The names the settings module reads, calls and sets, interned once at import.
// clang-format off
#define CONF_NAMES(NAME, TEXT)                                                                     \
  NAME(conf) NAME(name) NAME(path) NAME(expanduser) NAME(warning) NAME(filename) NAME(line)        \
  NAME(column) TEXT(os_module, "os") TEXT(conf_module, "kelvane_mod_pro.conf")
// clang-format on

KMP_INTERNED_NAMES(Names, CONF_NAMES);
Names names;

// Owned by the module for the life of the process (an extension module is never unloaded).
PyObject *settings_error = nullptr;

// The settings file under the home folder.
const char *const kSettingsPathSuffix = "/.zentor/zentor.yml";

// The warnings logged when there are no settings to read: after the path of a file that is not
// there, and on a system that is neither POSIX nor Windows, where no settings path is known. Peers
// match these texts byte for byte, the second one's spelling included: they must stay as they are.
const char *const kMissingFileFormat = "%U not exist";
const char *const kNoSettingsPathText = "Can not define a valida zentor.yml path";

using kmp::call_method;
using kmp::checked;
using kmp::get_attr;
using kmp::import_module;
using kmp::set_attr;

void warn(nb::handle message) { call_method(kmp::host::user_system_log(), names.warning, message); }

[[noreturn]] void raise_settings_error(nb::handle path, kmp::core::YamlMark mark,
                                       const std::string &reason) {
  nb::object message = checked(PyUnicode_FromFormat("%U, line %d, column %d: %s", path.ptr(),
                                                    mark.line, mark.column, reason.c_str()));
  nb::object exc = kmp::call(settings_error, message);
  set_attr(exc, names.filename, path);
  set_attr(exc, names.line, nb::int_(mark.line));
  set_attr(exc, names.column, nb::int_(mark.column));
  PyErr_SetObject(settings_error, exc.ptr());
  throw nb::python_error();
}

// The settings file read and composed, all without the GIL: what went wrong, or the document.
struct Reading {
  bool missing = false;
  int err = 0;               // an errno from opening or reading
  unsigned special_mode = 0; // st_mode of a file that is not a regular one
  std::string raw;           // the bytes, while they are not known to be UTF-8
  bool not_utf8 = false;
  bool out_of_memory = false;
  std::optional<kmp::core::YamlError> yaml_error;
  kmp::core::YamlDocument doc;
};

// The whole file as Python's open() and read() would give it (IsADirectoryError for a folder),
// never blocking and never opening anything but a regular file; `missing` when stat finds none.
void read_whole_file(const std::string &fs_path, Reading &r) {
  try {
    std::optional<std::string> raw = kmp::core::read_file_if_present(fs_path);
    if (raw)
      r.raw = std::move(*raw);
    else
      r.missing = true;
  } catch (const kmp::core::NotRegularFile &e) {
    r.special_mode = e.mode();
  } catch (const kmp::core::FileError &e) {
    r.err = e.code().value();
  }
}

void compose_settings(std::string text, Reading &r) {
  try {
    r.doc = kmp::core::compose_yaml(kmp::core::universal_newlines(std::move(text)));
  } catch (const kmp::core::YamlError &e) {
    r.yaml_error = e;
  } catch (const std::bad_alloc &) {
    r.out_of_memory = true;
  }
}

Reading read_settings(const std::string &fs_path) {
  Reading r;
  kmp::GilRelease unlocked;
  read_whole_file(fs_path, r);
  if (r.missing || r.err || r.special_mode) return r;
  if (!kmp::core::is_utf8(r.raw)) {
    r.not_utf8 = true;
    return r;
  }
  compose_settings(std::move(r.raw), r);
  r.raw.clear();
  return r;
}

nb::object load(nb::handle path) {
  nb::object fs = checked(PyUnicode_EncodeFSDefault(path.ptr()));
  const std::string fs_path(PyBytes_AS_STRING(fs.ptr()), (std::size_t)PyBytes_GET_SIZE(fs.ptr()));

  Reading r = read_settings(fs_path);
  if (r.missing) {
    warn(checked(PyUnicode_FromFormat(kMissingFileFormat, path.ptr())));
    return nb::none();
  }
  if (r.err) kmp::raise_os_error(r.err, fs_path);
  if (r.special_mode) kmp::raise_not_regular_file(r.special_mode, path);
  if (r.not_utf8) {
    // The exact UnicodeDecodeError that reading the file as text would give.
    checked(PyUnicode_DecodeUTF8(r.raw.data(), (Py_ssize_t)r.raw.size(), "strict"));
    compose_settings(std::move(r.raw), r);
  }
  if (r.out_of_memory) throw std::bad_alloc();
  if (r.yaml_error) raise_settings_error(path, r.yaml_error->mark(), r.yaml_error->reason());
  try {
    return kmp::construct_yaml(r.doc);
  } catch (const kmp::core::YamlError &e) {
    raise_settings_error(path, e.mark(), e.reason());
  }
}

nb::object get_conf() {
  // The cache lives in the module attribute, so assigning it from Python is seen here.
  nb::object self = import_module(names.conf_module);
  nb::object cached = get_attr(self, names.conf);
  if (!cached.is_none()) return cached;

  nb::object os = import_module(names.os_module);
  nb::object name = get_attr(os, names.name);
  if (!name.equal(nb::str("nt")) && !name.equal(nb::str("posix"))) {
    warn(nb::str(kNoSettingsPathText));
    return nb::none();
  }
  nb::object home = call_method(get_attr(os, names.path), names.expanduser, nb::str("~"));
  nb::object path = checked(
      PyUnicode_Concat(kmp::str_of(home).ptr(), nb::str(kSettingsPathSuffix).ptr()));

  nb::object value = load(path);
  if (value.is_none()) return value;
  // The file is read without the GIL: a call on another thread may have filled the cache
  // meanwhile, and every caller should get the one map.
  nb::object now = get_attr(self, names.conf);
  if (!now.is_none()) return now;
  set_attr(self, names.conf, value);
  return value;
}

// The settings keys as Python sees them: for each, (name, type, default, read_by, doc, example),
// the default and the example being YAML text or None.
nb::tuple settings_table() {
  auto text = [](const char *t) -> nb::object { return t ? nb::object(nb::str(t)) : nb::none(); };
  nb::list rows;
  for (const kmp::core::settings::Setting *s : kmp::core::settings::kAll)
    rows.append(nb::make_tuple(s->name, s->type, text(s->default_value), s->read_by, s->doc,
                               text(s->example)));
  return nb::tuple(rows);
}

}  // namespace

NB_MODULE(conf, m) {
  kmp::begin_module(m, "The user's settings file (~/.zentor/zentor.yml), read once and kept.");
  names.intern();
  settings_error = PyErr_NewExceptionWithDoc(
      "kelvane_mod_pro.conf.SettingsError",
      "The settings file is not valid YAML, or holds a tag or value that is not allowed. "
      "The message names the file, line and column; so do the attributes filename, line and "
      "column.",
      PyExc_ValueError, nullptr);
  if (!settings_error) throw nb::python_error();
  m.attr("SettingsError") = nb::handle(settings_error);
  m.attr("conf") = nb::none();
  m.attr("SETTINGS") = settings_table();
  m.def("get_conf", &get_conf,
        "The settings map, parsed from ~/.zentor/zentor.yml on the first call that finds a "
        "non-empty document and kept in `conf` from then on; None when there are no settings.");
}
