// The statement compiler of the run-record database (`sqlite_result`): statement text with
// quoted identifiers and a '?' placeholder for every value, so that no value is ever spliced
// into the text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace kmp {

namespace nb = nanobind;

// Text of `table` / `column` as an SQL identifier: double quotes, embedded quotes doubled.
std::string quote_identifier(const std::string &name);

// The INSERT statement SqliteCompiler.compile_insert makes for `columns` (in their order) of
// `table`: quoted identifiers, one '?' a column.
std::string insert_statement(const std::string &table, const std::vector<std::string> &columns);

// Registers SqliteCompiler in `m`.
void bind_sql_compiler(nb::module_ &m);

}  // namespace kmp
