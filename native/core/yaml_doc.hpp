// One YAML document read into plain typed nodes, with the scalar typing that Python hosts expect
// of a safe loader (YAML 1.1 implicit types), and only the standard tags.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace kmp::core {

// 1-based, as editors show them.
struct YamlMark {
  int line = 1;
  int column = 1;
};

enum class YamlType { null, boolean, integer, floating, string, sequence, mapping };

struct YamlNode {
  YamlType type = YamlType::null;
  YamlMark mark;
  bool boolean = false;
  double floating = 0.0;
  // string: the text. integer: the digits in `base`, with a leading '-' when negative, no
  // underscores (integers may be of any size).
  std::string text;
  int base = 10;
  // sequence: the item node ids. mapping: key and value node ids alternating, merge keys already
  // applied (later pairs win, as in a dict built in this order). Ids may repeat (aliases) and
  // may point back to an enclosing node (recursive documents).
  std::vector<std::size_t> children;
};

struct YamlDocument {
  std::vector<YamlNode> nodes;
  // A stream without a document yields a single null node.
  std::size_t root = 0;
};

// A syntax error, a refused tag, a value that does not fit its tag, or more than one document.
class YamlError : public std::runtime_error {
 public:
  YamlError(const std::string &reason, YamlMark mark);
  const std::string &reason() const noexcept { return reason_; }
  YamlMark mark() const noexcept { return mark_; }

 private:
  std::string reason_;
  YamlMark mark_;
};

// Parses `text` (UTF-8) as at most one YAML document. Throws YamlError.
YamlDocument parse_yaml_document(const std::string &text);

// The tag as a user writes it ("!!int" for the standard ones).
std::string short_tag(const std::string &tag);

}  // namespace kmp::core
