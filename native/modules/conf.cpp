// The user's settings file ~/.zentor/zentor.yml, parsed once per process and kept in the module
// attribute `conf`.
#include <nanobind/nanobind.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bridge/gil.hpp"
#include "bridge/errors.hpp"
#include "core/yaml_doc.hpp"

namespace nb = nanobind;

namespace {

// Owned by the module for the life of the process (an extension module is never unloaded).
PyObject *settings_error = nullptr;

constexpr int kMaxDepth = 2000;

void warn(nb::handle message) {
  nb::module_::import_("kelvane.utils.logger").attr("user_system_log").attr("warning")(message);
}

[[noreturn]] void raise_settings_error(nb::handle path, kmp::core::YamlMark mark,
                                       const std::string &reason) {
  nb::object message = nb::steal(PyUnicode_FromFormat("%U, line %d, column %d: %s", path.ptr(),
                                                      mark.line, mark.column, reason.c_str()));
  if (!message.is_valid()) throw nb::python_error();
  nb::object exc = nb::steal(PyObject_CallOneArg(settings_error, message.ptr()));
  if (!exc.is_valid()) throw nb::python_error();
  exc.attr("filename") = path;
  exc.attr("line") = nb::int_(mark.line);
  exc.attr("column") = nb::int_(mark.column);
  PyErr_SetObject(settings_error, exc.ptr());
  throw nb::python_error();
}

// Whole-file read with the errors Python's open() and read() give (IsADirectoryError for a
// folder, which open(2) itself accepts).
std::string read_file(const std::string &fs_path) {
  std::string data;
  int err = 0;
  {
    kmp::GilRelease unlocked;
    int fd;
    do fd = ::open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      err = errno;
    } else {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        err = errno;
      } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
      } else {
        if (st.st_size > 0) data.reserve((std::size_t)st.st_size);
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof buf);
          if (n > 0) {
            data.append(buf, (std::size_t)n);
          } else if (n == 0) {
            break;
          } else if (errno != EINTR) {
            err = errno;
            break;
          }
        }
      }
      ::close(fd);
    }
  }
  if (err != 0) kmp::raise_os_error(err, fs_path);
  return data;
}

// What Python's text mode reads: universal newlines.
std::string normalise_newlines(const std::string &text) {
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

class Converter {
 public:
  Converter(const kmp::core::YamlDocument &doc, nb::handle path)
      : doc_(doc), path_(path), memo_(doc.nodes.size()) {}

  nb::object convert(std::size_t id, int depth) {
    if (memo_[id].is_valid()) return memo_[id];
    const kmp::core::YamlNode &node = doc_.nodes[id];
    if (depth > kMaxDepth) raise_settings_error(path_, node.mark, "the document is nested too deeply");
    using kmp::core::YamlType;
    nb::object out;
    switch (node.type) {
      case YamlType::null:
        out = nb::none();
        break;
      case YamlType::boolean:
        out = nb::bool_(node.boolean);
        break;
      case YamlType::integer:
        out = nb::steal(PyLong_FromString(node.text.c_str(), nullptr, node.base));
        break;
      case YamlType::floating:
        out = nb::steal(PyFloat_FromDouble(node.floating));
        break;
      case YamlType::string:
        // Escapes such as "\ud800" give lone surrogates, as Python's own loaders keep them.
        out = nb::steal(PyUnicode_DecodeUTF8(node.text.data(), (Py_ssize_t)node.text.size(),
                                             "surrogatepass"));
        break;
      case YamlType::sequence: {
        nb::list items;
        memo_[id] = items;
        for (std::size_t child : node.children) items.append(convert(child, depth + 1));
        return items;
      }
      case YamlType::mapping: {
        nb::dict map;
        memo_[id] = map;
        const std::vector<std::size_t> &c = node.children;
        for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
          const kmp::core::YamlNode &key = doc_.nodes[c[i]];
          if (key.type == YamlType::sequence || key.type == YamlType::mapping)
            raise_settings_error(path_, key.mark, "found an unhashable key (a list or a map)");
          nb::object k = convert(c[i], depth + 1);
          nb::object v = convert(c[i + 1], depth + 1);
          if (PyDict_SetItem(map.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
        }
        return map;
      }
    }
    if (!out.is_valid()) {
      // A value Python cannot hold (an integer beyond its digit limit, undecodable text).
      nb::python_error failure;
      raise_settings_error(path_, node.mark, nb::str(failure.value()).c_str());
    }
    memo_[id] = out;
    return out;
  }

 private:
  const kmp::core::YamlDocument &doc_;
  nb::handle path_;
  std::vector<nb::object> memo_;
};

nb::object load(nb::handle path) {
  nb::object fs = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
  if (!fs.is_valid()) throw nb::python_error();
  const std::string fs_path(PyBytes_AS_STRING(fs.ptr()), (std::size_t)PyBytes_GET_SIZE(fs.ptr()));

  struct stat st {};
  if (::stat(fs_path.c_str(), &st) != 0) {
    nb::object message = nb::steal(PyUnicode_FromFormat("%U not exist", path.ptr()));
    if (!message.is_valid()) throw nb::python_error();
    warn(message);
    return nb::none();
  }

  const std::string raw = read_file(fs_path);
  // Strict UTF-8, with the exact UnicodeDecodeError that reading the file as text would give.
  nb::object decoded = nb::steal(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
  if (!decoded.is_valid()) throw nb::python_error();
  decoded.reset();

  kmp::core::YamlDocument doc;
  try {
    doc = kmp::core::parse_yaml_document(normalise_newlines(raw));
  } catch (const kmp::core::YamlError &e) {
    raise_settings_error(path, e.mark(), e.reason());
  }
  return Converter(doc, path).convert(doc.root, 0);
}

nb::object get_conf() {
  // The cache lives in the module attribute, so assigning it from Python is seen here.
  nb::module_ self = nb::module_::import_("kelvane_mod_pro.conf");
  nb::object cached = self.attr("conf");
  if (!cached.is_none()) return cached;

  nb::module_ os = nb::module_::import_("os");
  nb::object name = os.attr("name");
  if (!name.equal(nb::str("nt")) && !name.equal(nb::str("posix"))) {
    warn(nb::str("Can not define a valida zentor.yml path"));
    return nb::none();
  }
  nb::object home = os.attr("path").attr("expanduser")(nb::str("~"));
  nb::object path = nb::steal(PyUnicode_Concat(nb::str(home).ptr(), nb::str("/.zentor/zentor.yml").ptr()));
  if (!path.is_valid()) throw nb::python_error();

  nb::object value = load(path);
  if (value.is_none()) return value;
  // The file is read without the GIL: a call on another thread may have filled the cache
  // meanwhile, and every caller should get the one map.
  nb::object now = self.attr("conf");
  if (!now.is_none()) return now;
  self.attr("conf") = value;
  return value;
}

}  // namespace

NB_MODULE(conf, m) {
  // The mod's objects live until the process ends, held by the host's environment and loggers;
  // some are still alive when the interpreter tears the modules down, which is not a leak.
  nb::set_leak_warnings(false);
  m.doc() = "The user's settings file (~/.zentor/zentor.yml), read once and kept.";
  settings_error = PyErr_NewExceptionWithDoc(
      "kelvane_mod_pro.conf.SettingsError",
      "The settings file is not valid YAML, or holds a tag or value that is not allowed. "
      "The message names the file, line and column; so do the attributes filename, line and "
      "column.",
      PyExc_ValueError, nullptr);
  if (!settings_error) throw nb::python_error();
  m.attr("SettingsError") = nb::handle(settings_error);
  m.attr("conf") = nb::none();
  m.def("get_conf", &get_conf,
        "The settings map, parsed from ~/.zentor/zentor.yml on the first call that finds a "
        "non-empty document and kept in `conf` from then on; None when there are no settings.");
}
