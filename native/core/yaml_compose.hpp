// One YAML document composed into a graph of nodes, the way Python's safe loader composes it
// before it builds any object: libyaml's event parser (YAML 1.1) with its own error marks,
// anchors and aliases, tags resolved (implicit ones by the table in yaml_resolve.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml_resolve.hpp"

namespace kmp::core {

// 1-based, as editors show them.
struct YamlMark {
  int line = 1;
  int column = 1;
};

enum class YamlKind : unsigned char { scalar, sequence, mapping };

struct YamlPair {
  std::size_t key;
  std::size_t value;
};

struct YamlNode {
  YamlKind kind = YamlKind::scalar;
  YamlTag tag = YamlTag::str;
  bool flattened = false;  // a mapping whose merge keys have been applied
  YamlMark mark;           // where the node starts (its anchor or tag, when it has one)
  std::string text;        // a scalar's value, UTF-8
  std::string other_tag;   // the tag as parsed, when `tag` is YamlTag::other
  std::vector<std::size_t> items;  // a sequence's nodes
  std::vector<YamlPair> pairs;     // a mapping's nodes, in document order
};

// Node ids index `nodes`; an id may appear more than once (aliases), also inside itself.
struct YamlDocument {
  std::vector<YamlNode> nodes;
  std::optional<std::size_t> root;  // none for a stream without a document
  std::size_t merged_pairs = 0;     // pairs that merge keys have looked at so far
};

// A syntax error (libyaml's message and mark), an undefined alias or anchor defined twice, more
// than one document, a value refused, or one of the bounds below.
class YamlError : public std::runtime_error {
 public:
  YamlError(const std::string &reason, YamlMark mark);
  const std::string &reason() const noexcept { return reason_; }
  YamlMark mark() const noexcept { return mark_; }

 private:
  std::string reason_;
  YamlMark mark_;
};

// Bounds beyond the safe loader's own rules: lists and maps inside each other, maps merged
// into maps that are merged in turn, and the pairs that merge keys go through in all.
constexpr std::size_t kMaxYamlDepth = 1000;
constexpr std::size_t kMaxMergedPairs = std::size_t(1) << 20;

// Composes `text` (UTF-8) as at most one document. Throws YamlError; std::bad_alloc when
// libyaml runs out of memory.
YamlDocument compose_yaml(std::string_view text);

// Applies the merge keys ("<<") of mapping `id`, as the safe loader does right before it builds
// a map or a set: the value keys ("=") become plain strings, the merge pairs are replaced by the
// pairs of the maps they name (each flattened first; of a list of maps, the last first; a key
// node taken once), ahead of the mapping's own pairs. Changes the graph for every alias of the
// nodes involved, once. Throws YamlError.
void flatten_mapping(YamlDocument &doc, std::size_t id);

// "scalar", "sequence" or "mapping".
const char *kind_name(YamlKind kind);

}  // namespace kmp::core
