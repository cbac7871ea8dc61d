// Python objects from a composed YAML document, built as Python's safe loader builds them: the
// standard tags' constructors (str, int incl. base 60, float, bool, null, binary -> bytes,
// timestamp -> datetime.date / datetime.datetime, set, omap / pairs -> list of pairs, seq, map),
// merge keys, the same objects for aliases, and maps and lists filled in the loader's order.
#pragma once

#include <nanobind/nanobind.h>

#include "core/yaml_compose.hpp"

namespace kmp {

namespace nb = nanobind;

// The document's value (None for a stream without one). Flattens merge keys in `doc` as it
// goes. Throws core::YamlError, with the node's mark, for what the safe loader refuses (any other
// tag, a value that does not fit its tag, an unhashable key, ...); nb::python_error for a
// MemoryError or an interrupt.
nb::object construct_yaml(core::YamlDocument &doc);

}  // namespace kmp
