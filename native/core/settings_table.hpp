// The keys of the settings file (~/.zentor/zentor.yml) that the mod reads: for each, its type,
// its default (none: the key must be there), the class that reads it, one line of
// documentation and the value the settings template shows. The readers take the key names from
// here; Python sees the table as kelvane_mod_pro.conf.SETTINGS, from which `check`, `init`'s
// template, the README's settings table and examples/zentor.yml are made (or tested against).
// A new setting is a row here, the code of the reader that uses it, and its tests.
#pragma once

#include <array>
#include <cstddef>

namespace kmp::core::settings {

struct Setting {
  const char *name;
  const char *type;           // as `check` and the README name it: text, port, path, ...
  const char *default_value;  // YAML text; nullptr: the key is required
  const char *read_by;        // the class that reads it
  const char *doc;            // one line, for the README and the settings template
  const char *example;        // YAML text of the template's value (required keys)
};

// The types. `check` takes a value of the first three from Python's types (a path is text);
// the feed writer checks the values of the others itself.
inline constexpr const char *kText = "text";
inline constexpr const char *kPort = "port";  // a whole number or text
inline constexpr const char *kPath = "path";  // text, used as written (no ~ expansion)
inline constexpr const char *kMode = "'inline' or 'background'";
inline constexpr const char *kBytes = "bytes";
inline constexpr const char *kSeconds = "seconds";

inline constexpr const char *kMod = "KelvaneProMod";
inline constexpr const char *kRunEnv = "ProEnv";
inline constexpr const char *kFeedWriter = "FeedWriter";

// clang-format off
inline constexpr Setting kMivoraUsername{
    "mivora_username", kText, nullptr, kMod,
    "market-data service account, written to config.mod.tallmark_data.mivora_client_username",
    "\"your-user-name\""};
inline constexpr Setting kMivoraPassword{
    "mivora_password", kText, nullptr, kMod,
    "the account's password, written to config.mod.tallmark_data.mivora_client_password",
    "\"your-password\""};
inline constexpr Setting kMivoraHost{
    "mivora_host", kText, nullptr, kMod,
    "the service's host, written to config.mod.tallmark_data.mivora_client_addr",
    "\"127.0.0.1\""};
inline constexpr Setting kMivoraPort{
    "mivora_port", kPort, nullptr, kMod,
    "the service's port, written to config.mod.tallmark_data.mivora_client_port",
    "16011"};
inline constexpr Setting kBundlePath{
    "bundle_path", kPath, nullptr, kMod,
    "folder of the market-data bundle, written to config.base.data_bundle_path; a missing "
    "folder is reported as a log feed",
    "\"/home/you/bundle\""};
inline constexpr Setting kSqlitePath{
    "sqlite_path", kPath, nullptr, kRunEnv,
    "the run-record database file (its folder is created; `init` creates its tables)",
    "\"/home/you/.zentor/runs.sqlite3\""};
inline constexpr Setting kPidPath{
    "pid_path", kPath, nullptr, kRunEnv,
    "the folder of the process identity files (created at the first run)",
    "\"/home/you/.zentor/pids\""};
inline constexpr Setting kFeedDelivery{
    "feed_delivery", kMode, "inline", kFeedWriter,
    "how feeds reach the feed service: inline (each flush posts from the backtest's own thread) "
    "or background (a thread of the mod's own posts; the backtest never waits for the service)",
    nullptr};
inline constexpr Setting kFeedQueueBytes{
    "feed_queue_bytes", kBytes, "67108864", kFeedWriter,
    "background delivery: the cap on feed groups waiting for the service; past it the oldest "
    "go to unsent_feeds/ beside the database",
    nullptr};
inline constexpr Setting kFeedDrainSeconds{
    "feed_drain_seconds", kSeconds, "10", kFeedWriter,
    "background delivery: how long the end of the run waits for the groups still waiting; the "
    "rest go to unsent_feeds/ for `resend`",
    nullptr};
// clang-format on

// Every key, in the order the template and the README list them.
inline constexpr std::array kAll = {
    &kMivoraUsername, &kMivoraPassword, &kMivoraHost,   &kMivoraPort,     &kBundlePath,
    &kSqlitePath,     &kPidPath,        &kFeedDelivery, &kFeedQueueBytes, &kFeedDrainSeconds,
};

constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// The whole number that a default's text spells (digits only); what a reader's own constant for
// it is held equal to at compile time.
constexpr long long whole_default(const Setting &s) {
  long long n = 0;
  for (const char *c = s.default_value; *c; ++c) n = n * 10 + (*c - '0');
  return n;
}

constexpr bool well_formed() {
  for (std::size_t i = 0; i < kAll.size(); ++i) {
    const Setting &s = *kAll[i];
    // A required key has a value for the template, an optional one its default there.
    if ((s.default_value == nullptr) == (s.example == nullptr)) return false;
    for (std::size_t j = i + 1; j < kAll.size(); ++j)
      if (same_text(s.name, kAll[j]->name)) return false;
  }
  return true;
}

static_assert(well_formed(), "each setting is listed once, with either a default or an example");

}  // namespace kmp::core::settings
