// kelvane_mod_pro.runenv: the run environment. It opens the run-record database, creates the
// feed writer, and either records a new run (two rows, an identity file, one log line) or takes
// the run's identity from the mod configuration.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <datetime.h>

#include "bridge/errors.hpp"
#include "bridge/gil.hpp"
#include "bridge/host.hpp"
#include "bridge/json_writer.hpp"
#include "bridge/module_init.hpp"
#include "bridge/py.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/settings_table.hpp"
#include "core/uuid_text.hpp"
#include "modules/runenv/run_records.hpp"
#include "modules/runenv/sql_compiler.hpp"
#include "modules/runenv/time_stamp.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

constexpr const char *kFeedServiceUrl = "http://127.0.0.1:10300/api/v1/feedgroup";
constexpr const char *kUtcZone = "UTC";
constexpr const char *kLocalZone = "Asia/Shanghai";

// File-system bytes of a str / bytes / os.PathLike value, as Python's own file functions take it.
std::string fs_path(nb::handle value, const char *what) {
  PyObject *fs_text = PyOS_FSPath(value.ptr());
  if (!fs_text) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      kmp::raise_python(PyExc_TypeError, std::string(what) +
                                             " must be a path (str or os.PathLike), not " +
                                             Py_TYPE(value.ptr())->tp_name);
    }
    throw nb::python_error();
  }
  nb::object path = nb::steal(fs_text);
  nb::object bytes = PyUnicode_Check(path.ptr())
                         ? kmp::checked(PyUnicode_EncodeFSDefault(path.ptr()))
                         : path;
  std::string out(PyBytes_AS_STRING(bytes.ptr()), (std::size_t)PyBytes_GET_SIZE(bytes.ptr()));
  if (std::memchr(out.data(), '\0', out.size()))
    kmp::raise_python(PyExc_ValueError, std::string(what) + ": embedded null byte");
  return out;
}

// Runs `body` (core file work, which may block) with the GIL released; a core::FileError
// becomes the OSError subclass Python's own file functions raise.
template <typename F>
auto with_files(F &&body) -> decltype(body()) {
  try {
    kmp::GilRelease unlocked;
    return body();
  } catch (const kmp::core::FileError &e) {
    kmp::raise_file_error(e);
  }
}

void make_folders(const std::string &folder) {
  with_files([&] { kmp::core::make_folders(folder); });
}

nb::object item_or_none(nb::handle mapping, const char *key) {
  nb::str name(key);
  int has = PySequence_Contains(mapping.ptr(), name.ptr());
  if (has < 0) throw nb::python_error();
  return has ? nb::borrow(mapping[name]) : nb::none();
}

nb::object loaded_settings() {
  nb::object conf = nb::module_::import_("kelvane_mod_pro.conf").attr("conf");
  if (conf.is_none())
    kmp::raise_python(PyExc_RuntimeError,
                      "the settings are not loaded (kelvane_mod_pro.conf.conf is None); "
                      "kelvane_mod_pro.conf.get_conf() must return them first");
  return conf;
}

nb::str date_text(nb::handle value, const char *name) {
  if (!PyDate_Check(value.ptr()))
    kmp::raise_python(PyExc_TypeError, std::string(name) + " must be a datetime.date, not " +
                                           Py_TYPE(value.ptr())->tp_name);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(value.ptr()),
                PyDateTime_GET_MONTH(value.ptr()), PyDateTime_GET_DAY(value.ptr()));
  return nb::str(text);
}

bool non_zero(nb::handle value) {
  nb::object zero = nb::int_(0);
  nb::object ne = kmp::checked(PyObject_RichCompare(value.ptr(), zero.ptr(), Py_NE));
  return kmp::truthy(ne);
}

nb::str time_stamp_at(long long seconds) {
  return kmp::zone_time_stamp(seconds, kUtcZone, kLocalZone);
}

long long now_seconds() { return (long long)std::floor(kmp::core::wall_clock_now()); }

// A dict made in one go from values that all exist already: no half-filled dict is visible to
// Python code run while the values are read.
nb::dict dict_of(std::initializer_list<std::pair<const char *, nb::handle>> entries) {
  nb::dict out;
  for (const auto &[key, value] : entries)
    if (PyDict_SetItemString(out.ptr(), key, value.ptr()) < 0) throw nb::python_error();
  return out;
}

// One run-record row to store: its INSERT statement and the values for its placeholders.
struct NewRow {
  nb::str sql;
  std::vector<nb::object> values;
};

NewRow new_row(const std::string &table,
               std::vector<std::pair<std::string, nb::object>> &&columns) {
  NewRow row;
  std::vector<std::string> names;
  for (auto &[name, value] : columns) {
    names.push_back(name);
    row.values.push_back(std::move(value));
  }
  std::string sql = kmp::insert_statement(table, names);
  row.sql = nb::str(sql.c_str(), sql.size());
  return row;
}

struct RunIds {
  nb::object algorithm_id;
  nb::object backtest_id;
};

// The two rows that record a new run: its algorithm, and its backtest, whose first column is the
// algorithm's id, known once that row is stored.
struct RunRows {
  NewRow algorithm;
  NewRow backtest;

  // Stores both rows, or neither: two inserts and one commit on a cursor of `connection`.
  RunIds store(nb::handle connection) {
    nb::object cursor = connection.attr("cursor")();
    kmp::Transaction transaction(connection);
    RunIds ids;
    kmp::execute(cursor, algorithm.sql, kmp::tuple_of(algorithm.values));
    ids.algorithm_id = cursor.attr("lastrowid");
    backtest.values.front() = ids.algorithm_id;
    kmp::execute(cursor, backtest.sql, kmp::tuple_of(backtest.values));
    ids.backtest_id = cursor.attr("lastrowid");
    transaction.commit();
    return ids;
  }
};

struct ProEnv {
  nb::object env = nb::none();
  nb::object mod_config = nb::none();
  nb::object algorithm_id = nb::none();
  nb::object backtest_id = nb::none();
  nb::object sqlite_url = nb::none();
  nb::object pid_path = nb::none();
  nb::object comment = nb::none();
  nb::object conn = nb::none();
  nb::object sqlite_result = nb::none();
  bool activate = false;
  nb::object feeds_writer = nb::none();
  std::string identity_dir;  // pid_path as the file system names it, read once

  ProEnv() = default;
  ProEnv(ProEnv &&) = default;

  // A run environment made whole on the C++ side, out of reach of the Python code its set-up
  // runs (settings, host attributes, the log line), and only then moved into its instance.
  static ProEnv open(nb::handle env_, nb::handle mod_config_) {
    ProEnv p;
    p.env = nb::borrow(env_);
    p.mod_config = nb::borrow(mod_config_);
    p.algorithm_id = item_or_none(p.mod_config, "algorithm_id");
    p.backtest_id = item_or_none(p.mod_config, "backtest_id");
    nb::object settings = loaded_settings();
    p.sqlite_url = settings[kmp::core::settings::kSqlitePath.name];
    p.pid_path = settings[kmp::core::settings::kPidPath.name];
    // Converted once (a path object's __fspath__ may answer differently the next time), and a
    // pid_path that names no folder is refused before anything is made.
    p.identity_dir = identity_folder(p.pid_path);
    p.comment = item_or_none(p.mod_config, "comment");

    p.conn = p.open_database();
    p.sqlite_result = nb::module_::import_("kelvane_mod_pro.runenv").attr("SqliteCompiler")();
    p.activate = false;
    nb::object url = nb::module_::import_("kelvane_mod_pro.runenv").attr("FEED_SERVICE_URL");
    p.feeds_writer =
        nb::module_::import_("kelvane_mod_pro.feeder.feedpost").attr("FeedWriter")(url);
    nb::setattr(p.feeds_writer, "spool_dir", p.spool_folder());
    p.feeds_writer.attr("_configure_delivery")(settings);  // feed_delivery and its limits

    if (p.algorithm_id.is_none() && p.backtest_id.is_none()) {
      nb::object strategy_file = p.env.attr("config").attr("base").attr("strategy_file");
      std::string strategy_path = fs_path(strategy_file, "config.base.strategy_file");
      if (kmp::core::path_exists(strategy_path)) p.record_run(strategy_path);
    } else if (!p.algorithm_id.is_none() && !p.backtest_id.is_none()) {
      p.activate = true;
    }
    // The spool file is named after the backtest whose feeds it keeps.
    if (!p.backtest_id.is_none()) nb::setattr(p.feeds_writer, "spool_name", nb::str(p.backtest_id));
    return p;
  }

  nb::object open_database() {
    std::string path = fs_path(sqlite_url, kmp::core::settings::kSqlitePath.name);
    if (path.empty()) kmp::raise_python(PyExc_ValueError, "sqlite_path is empty");
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) kmp::raise_os_error(ec.value(), path);
    absolute = absolute.lexically_normal();
    make_folders(absolute.parent_path().string());
    return kmp::open_run_records(absolute.string());
  }

  // Undelivered feed groups are kept in `unsent_feeds` beside the run-record database.
  nb::object spool_folder() {
    std::string path = fs_path(sqlite_url, kmp::core::settings::kSqlitePath.name);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) kmp::raise_os_error(ec.value(), path);
    std::string folder = (absolute.lexically_normal().parent_path() / "unsent_feeds").string();
    return kmp::checked(PyUnicode_DecodeFSDefaultAndSize(folder.data(), (Py_ssize_t)folder.size()));
  }

  static std::string identify_process() { return kmp::core::new_uuid1_text(); }

  nb::str read_strategy(const std::string &path) {
    std::string bytes = with_files([&] { return kmp::core::read_regular_file(path); });
    // Decoded as is: CR LF and a leading byte-order mark stay in the text.
    return kmp::checked<nb::str>(
        PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict"));
  }

  nb::dict snapshot() {
    nb::object config = env.attr("config");
    nb::object base = config.attr("base");
    nb::object simulation = config.attr("mod").attr("sys_simulation");
    nb::object accounts = base.attr("accounts");
    nb::object stock_cash = item_or_none(accounts, "STOCK");
    nb::object future_cash = item_or_none(accounts, "FUTURE");
    // An entry that is present counts as held, even when null; only a missing one is 0.
    auto has = [&](const char *key) {
      int r = PySequence_Contains(accounts.ptr(), nb::str(key).ptr());
      if (r < 0) throw nb::python_error();
      return r != 0;
    };
    if (!has("STOCK")) stock_cash = nb::int_(0);
    if (!has("FUTURE")) future_cash = nb::int_(0);

    nb::object start_date = date_text(base.attr("start_date"), "config.base.start_date");
    nb::object end_date = date_text(base.attr("end_date"), "config.base.end_date");
    nb::object frequency = base.attr("frequency");
    nb::object benchmark = base.attr("benchmark");
    nb::object commission_multiplier = simulation.attr("commission_multiplier");
    nb::object margin_multiplier = base.attr("margin_multiplier");
    nb::object matching_type = simulation.attr("matching_type");
    nb::object slippage = simulation.attr("slippage");
    nb::object enable_profiler = config.attr("extra").attr("enable_profiler");
    nb::object enable_short_stock = config.attr("mod").attr("sys_risk").attr("validate_position");
    bool stock = non_zero(stock_cash);
    bool future = non_zero(future_cash);
    nb::str securities(stock && future ? "stock_future" : stock ? "stock" : "future");

    return dict_of({{"start_date", start_date},
                    {"end_date", end_date},
                    {"stock_starting_cash", stock_cash},
                    {"future_starting_cash", future_cash},
                    {"frequency", frequency},
                    {"benchmark", benchmark},
                    {"commission_multiplier", commission_multiplier},
                    {"margin_multiplier", margin_multiplier},
                    {"matching_type", matching_type},
                    {"slippage", slippage},
                    {"enable_profiler", enable_profiler},
                    {"enable_short_stock", enable_short_stock},
                    {"securities", securities}});
  }

  // The folder that `pid_path` names: a TypeError when it is no path, a ValueError when empty.
  static std::string identity_folder(nb::handle pid_path) {
    std::string folder = fs_path(pid_path, kmp::core::settings::kPidPath.name);
    if (folder.empty())
      kmp::raise_python(PyExc_ValueError, "pid_path is empty: no folder for the identity file");
    return folder;
  }

  std::string identity_file_path() const {
    return identity_dir + "/" + std::to_string(::getpid()) + ".identity";
  }

  void record_run(const std::string &strategy_path) {
    std::string identity = identify_process();
    if (comment.is_none()) comment = nb::str("Unknown kvl instance");
    nb::str code = read_strategy(strategy_path);
    // Checked before the rows are stored, so that a FIFO (or the like) at the identity file's
    // path refuses the run while nothing of it is recorded yet.
    std::string file = identity_file_path();
    with_files([&] { kmp::core::refuse_non_regular(file); });

    RunRows rows = run_rows(code, identity);
    RunIds ids = rows.store(conn);
    algorithm_id = ids.algorithm_id;
    backtest_id = ids.backtest_id;

    make_folders(identity_dir);
    auto backtest = nb::cast<std::string>(nb::str(backtest_id));
    with_files([&] { kmp::core::append_to_file(file, identity + " " + backtest); });

    std::string message = "created pid " + std::to_string(::getpid()) + ", identity " + identity +
                          ", backtest_id " + backtest;
    kmp::host::user_system_log().attr("info")(kmp::str_of(message));
    activate = true;
  }

  // The run's rows; every value is made before the first statement runs.
  RunRows run_rows(nb::handle code, const std::string &identity) {
    nb::dict snap = snapshot();
    std::string config_json;
    kmp::append_json(config_json, snap, kmp::JsonStyle{true});
    nb::object config = kmp::str_of(config_json);
    nb::object stamp = time_stamp_at(now_seconds());
    nb::object uuid = kmp::str_of(identity);
    RunRows rows;
    rows.algorithm = new_row("algorithms", {{"name", nb::str("外部回测")},
                                            {"securities", snap["securities"]},
                                            {"code", nb::borrow(code)},
                                            {"config", config},
                                            {"last_modified", stamp}});
    rows.backtest = new_row("backtests", {{"algorithm_id", nb::none()},
                                          {"config", config},
                                          {"state", nb::str("executing")},
                                          {"comment", comment},
                                          {"time_spent", nb::int_(0)},
                                          {"uuid", uuid},
                                          {"code", nb::borrow(code)}});
    return rows;
  }

  void save_exception(nb::handle exception) {
    // Own references: the attributes may be reassigned (by another thread while a statement
    // waits, or by the Python code that str() and the compiler run).
    nb::object text = kmp::exception_text(exception, kmp::str_of(exception));
    // Taken after str() ran: that code may have replaced them.
    nb::object connection = conn, compiler = sqlite_result, id = backtest_id;
    nb::dict values = dict_of({{"exception", text}});
    nb::object compiled = compiler.attr("compile_update")("backtests", values, id);
    nb::object cursor = connection.attr("cursor")();
    kmp::Transaction transaction(connection);
    kmp::execute(cursor, compiled[0], compiled[1]);
    transaction.commit();
  }

  auto gc_refs() {
    return std::array<nb::object *, 10>{&env,           &mod_config,  &algorithm_id, &backtest_id,
                                        &sqlite_url,    &pid_path,    &comment,      &conn,
                                        &sqlite_result, &feeds_writer};
  }
};

// Seconds since the epoch, UTC, as whole seconds; None means now.
long long instant_of(nb::handle utc_seconds) {
  if (utc_seconds.is_none()) return now_seconds();
  // Years 1 to 9999, as Python's datetime allows.
  constexpr long long lo = -62135596800LL, hi = 253402300799LL;
  long long seconds;
  if (PyLong_Check(utc_seconds.ptr())) {
    int overflow = 0;
    seconds = PyLong_AsLongLongAndOverflow(utc_seconds.ptr(), &overflow);
    if (seconds == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) seconds = overflow > 0 ? hi + 1 : lo - 1;
  } else {
    double value = PyFloat_AsDouble(utc_seconds.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (!std::isfinite(value) || value < (double)lo || value >= (double)hi + 1.0)
      kmp::raise_python(PyExc_ValueError, "utc_seconds out of range for a date-time");
    seconds = (long long)std::floor(value);
  }
  if (seconds < lo || seconds > hi)
    kmp::raise_python(PyExc_ValueError, "utc_seconds out of range for a date-time");
  return seconds;
}

}  // namespace

NB_MODULE(runenv, m) {
  kmp::begin_module(
      m, "The run environment: run-record database, run identity, identity file, feed writer.");
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw nb::python_error();

  m.attr("FEED_SERVICE_URL") = kFeedServiceUrl;
  m.attr("UTC_ZONE") = kUtcZone;
  m.attr("LOCAL_ZONE") = kLocalZone;

  kmp::bind_sql_compiler(m);

  m.def(
      "time_stamp", [](nb::handle utc_seconds) { return time_stamp_at(instant_of(utc_seconds)); },
      nb::arg("utc_seconds").none() = nb::none(),
      "Local time of LOCAL_ZONE at `utc_seconds` (seconds since the epoch; None: now), as "
      "'%Y-%m-%d %H:%M:%S', with the zone rules of zoneinfo.");

  nb::class_<ProEnv> cls(m, "ProEnv", nb::type_slots(kmp::GcSlots<ProEnv>::slots),
                         "The run environment of one backtest run.");
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle env, nb::handle mod_config) {
        kmp::initialise_once<ProEnv>(self, "ProEnv", [&] { return ProEnv::open(env, mod_config); });
      },
      nb::arg("env").none(), nb::arg("mod_config").none(),
      "Opens the run-record database named by the settings, creates the feed writer and\n"
      "records a new run, or takes the run identity given in mod_config.");
  cls.def_rw("env", &ProEnv::env)
      .def_rw("mod_config", &ProEnv::mod_config)
      .def_rw("algorithm_id", &ProEnv::algorithm_id)
      .def_rw("backtest_id", &ProEnv::backtest_id)
      .def_rw("sqlite_url", &ProEnv::sqlite_url)
      .def_rw("pid_path", &ProEnv::pid_path)
      .def_rw("comment", &ProEnv::comment)
      .def_rw("conn", &ProEnv::conn)
      .def_rw("sqlite_result", &ProEnv::sqlite_result)
      .def_rw("activate", &ProEnv::activate)
      .def_rw("feeds_writer", &ProEnv::feeds_writer)
      .def(
          "identify_process", [](const ProEnv &) { return ProEnv::identify_process(); },
          "A new version-1 UUID, in its 36-character text form.")
      .def("save_exception", &ProEnv::save_exception, nb::arg("exception").none(),
           "Stores the exception's text (its type's name when the text is empty) in the run's "
           "backtests row and commits.");
}
