/*
 * Turns YAML text into a flat vector of typed nodes that refer to each other by index, driven by
 * yaml-cpp's event parser. parse_yaml_document feeds the events to a Builder, which types scalars
 * by their text or tag, hangs nodes under the innermost open collection and resolves aliases to
 * node ids. Merge keys are applied as a mapping closes, so a source mapping has had its own merges
 * replaced before another one copies its pairs. Syntax errors from the library and refusals made
 * here both leave as YamlError with a 1-based mark.
 */
#include "core/yaml_doc.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <optional>
#include <sstream>

namespace kmp::core {

namespace {

const std::string kStandard = "tag:yaml.org,2002:";

// Copies made by merge keys are the one way a small document can grow without bound.
constexpr std::size_t kMaxMergedPairs = std::size_t(1) << 20;

// yaml-cpp counts from 0 and uses -1 in a null mark, so 4 becomes 5 and a negative value falls
// back to 1.
YamlMark to_mark(const YAML::Mark &mark) {
  YamlMark out;
  out.line = mark.line >= 0 ? mark.line + 1 : 1;
  out.column = mark.column >= 0 ? mark.column + 1 : 1;
  return out;
}

bool is_one_of(const std::string &s, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (s == w) return true;
  return false;
}

bool is_null_word(const std::string &s) { return is_one_of(s, {"", "~", "null", "Null", "NULL"}); }

std::optional<bool> plain_bool(const std::string &s) {
  if (is_one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return true;
  if (is_one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}))
    return false;
  return std::nullopt;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// An empty tail passes, so callers must check for missing digits themselves: "0b" gets through
// here and parse_int turns it down for its empty digits.
bool all_of(const std::string &s, std::size_t from, const char *allowed) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (!std::strchr(allowed, s[i])) return false;
  return true;
}

std::string without_underscores(const std::string &s, std::size_t from) {
  std::string out;
  out.reserve(s.size() - from);
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] != '_') out.push_back(s[i]);
  return out;
}

// Integers: [-+]? then 0b[01_]+ | 0x[0-9a-fA-F_]+ | 0[0-7_]+ (octal) | 0 | [1-9][0-9_]*.
bool parse_int(const std::string &s, YamlNode &node) {
  std::size_t i = 0;
  bool negative = false;
  // The sign is consumed here and put back at the end, so the base prefix is found in the same way
  // with or without it: -0x1_F gives base 16 and text -1F.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  if (i >= s.size()) return false;
  std::string digits;
  int base = 10;
  if (s[i] == '0') {
    if (i + 1 == s.size()) {
      digits = "0";
    } else if (s[i + 1] == 'b') {
      if (!all_of(s, i + 2, "01_")) return false;
      digits = without_underscores(s, i + 2);
      base = 2;
    } else if (s[i + 1] == 'x') {
      if (!all_of(s, i + 2, "0123456789abcdefABCDEF_")) return false;
      digits = without_underscores(s, i + 2);
      base = 16;
    } else {
      // A leading zero means octal: 0777 gives 777 in base 8, while 089 fails here, fails as a
      // float for want of a point or exponent, and stays a string when plain.
      if (!all_of(s, i + 1, "01234567_")) return false;
      digits = without_underscores(s, i + 1);
      if (digits.empty()) digits = "0";
      base = 8;
    }
    if (digits.empty()) return false;
  } else if (s[i] >= '1' && s[i] <= '9') {
    if (!all_of(s, i, "0123456789_")) return false;
    digits = without_underscores(s, i);
  } else {
    return false;
  }
  node.type = YamlType::integer;
  node.base = base;
  node.text = negative ? "-" + digits : digits;
  return true;
}

// Expects text already checked by the caller, since the end pointer is dropped and a partial match
// would go unnoticed. Under a locale with a decimal comma, strtod would read 1.5 as 1. A value
// beyond the range of double, such as 1e999, comes back as infinity.
double c_strtod(const std::string &text) {
  // Independent of the process locale, which the host may have changed.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  errno = 0;
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Floats: [-+]? then digits with a point and/or an exponent ([0-9][0-9_]*.[0-9_]*, .[0-9][0-9_]*,
// [0-9][0-9_]* followed by [eE][-+]?[0-9]+, the point forms optionally followed by one too),
// .inf in three spellings with an optional sign, .nan in three spellings.
bool parse_float(const std::string &s, YamlNode &node, bool any_case = false) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const std::string rest = s.substr(i);
  const std::string word = any_case ? lower(rest) : rest;
  if (any_case ? word == ".inf" : is_one_of(word, {".inf", ".Inf", ".INF"})) {
    node.type = YamlType::floating;
    node.floating = negative ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity();
    return true;
  }
  // i is 0 only without a sign, so -.nan goes on to the digit scan, finds no digit after the point
  // and is rejected.
  if (i == 0 && (any_case ? word == ".nan" : is_one_of(word, {".nan", ".NaN", ".NAN"}))) {
    node.type = YamlType::floating;
    node.floating = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t j = i;
  std::size_t int_digits = 0, frac_digits = 0;
  if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '_')) ++j, ++int_digits;
  }
  bool point = false;
  if (j < s.size() && s[j] == '.') {
    point = true;
    ++j;
    std::size_t first = j;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '_')) ++j, ++frac_digits;
    // ".5" needs a digit right after the point; "1." needs none.
    if (int_digits == 0 && (frac_digits == 0 || s[first] == '_')) return false;
  }
  if (int_digits == 0 && !point) return false;
  bool exponent = false;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    ++j;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    std::size_t digits = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
    if (digits == 0) return false;
    exponent = true;
  }
  // The scan must reach the end, so 1.2.3 fails at its second point. Bare digits such as 12 are
  // refused too, which is why OnScalar handles them separately under the float tag.
  if (j != s.size() || (!point && !exponent)) return false;
  std::string clean = without_underscores(s, i);
  if (clean.empty() || clean == ".") return false;
  double value = c_strtod(clean);
  node.type = YamlType::floating;
  node.floating = negative ? -value : value;
  return true;
}

void make_string(YamlNode &node, const std::string &value) {
  node.type = YamlType::string;
  node.text = value;
}

// A failed parse leaves the node untouched, so the next type can be tried on it: parse_int refuses
// 1e3 for its letter, then parse_float makes it 1000.
void resolve_plain(YamlNode &node, const std::string &value) {
  if (is_null_word(value)) {
    node.type = YamlType::null;
  } else if (auto b = plain_bool(value)) {
    node.type = YamlType::boolean;
    node.boolean = *b;
  } else if (!parse_int(value, node) && !parse_float(value, node)) {
    make_string(node, value);
  }
}

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// Good for one parse, since its state is not reset. A node's id is its index in doc.nodes, done_
// and merge_key_ alike, so nodes must be created through add, which grows all three together.
class Builder : public YAML::EventHandler {
 public:
  YamlDocument doc;
  int documents = 0;

  // Node 0 is the null root of a stream without a document.
  Builder() { add(YamlType::null, YAML::Mark()); }

  void OnDocumentStart(const YAML::Mark &mark) override {
    // Without this check a second document would overwrite doc.root through attach.
    if (++documents > 1)
      throw YamlError("expected a single document, but found another", to_mark(mark));
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark &mark, YAML::anchor_t anchor) override {
    attach(add(YamlType::null, mark), anchor);
  }

  void OnAlias(const YAML::Mark &mark, YAML::anchor_t anchor) override {
    if (anchor == 0 || anchor > anchors_.size())
      throw YamlError("the referenced anchor is not defined", to_mark(mark));
    // An alias adds no node: the existing id is listed again, so a node can have several parents
    // and keeps the mark of its definition. Passing 0 leaves the anchor table as it is.
    attach(anchors_[anchor - 1], 0);
  }

  void OnScalar(const YAML::Mark &mark, const std::string &tag, YAML::anchor_t anchor,
                const std::string &value) override {
    std::size_t id = add(YamlType::string, mark);
    // The reference is taken after add, whose push_back can move the vector; no node may be added
    // while it is in use.
    YamlNode &node = doc.nodes[id];
    // yaml-cpp reports an untagged plain scalar as ? and a quoted one as !, so a quoted 12 stays a
    // string and a quoted << is an ordinary key.
    if (tag == "?") {
      resolve_plain(node, value);
      if (value == "<<") merge_key_[id] = true;
    } else if (tag == "!" || tag == kStandard + "str") {
      make_string(node, value);
    } else if (tag == kStandard + "int") {
      if (!parse_int(value, node)) bad_value(tag, value, mark);
    } else if (tag == kStandard + "float") {
      if (!parse_float(value, node, true)) {
        // Plain decimal digits are a float under this tag too.
        std::string digits = without_underscores(value, 0);
        std::size_t from = !digits.empty() && (digits[0] == '-' || digits[0] == '+') ? 1 : 0;
        if (digits.size() == from || !all_of(digits, from, "0123456789"))
          bad_value(tag, value, mark);
        node.type = YamlType::floating;
        node.floating = c_strtod(digits);
      }
    } else if (tag == kStandard + "bool") {
      std::string w = lower(value);
      if (w == "true" || w == "yes" || w == "on") {
        node.type = YamlType::boolean;
        node.boolean = true;
      } else if (w == "false" || w == "no" || w == "off") {
        node.type = YamlType::boolean;
        node.boolean = false;
      } else {
        bad_value(tag, value, mark);
      }
    } else if (tag == kStandard + "null") {
      node.type = YamlType::null;
    } else if (tag == kStandard + "merge" && value == "<<") {
      make_string(node, value);
      merge_key_[id] = true;
    } else {
      refuse(tag, mark);
    }
    attach(id, anchor);
  }

  void OnSequenceStart(const YAML::Mark &mark, const std::string &tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (tag != "?" && tag != "!" && tag != kStandard + "seq") refuse_collection(tag, mark);
    open(add(YamlType::sequence, mark), anchor);
  }
  void OnSequenceEnd() override {
    done_[open_.back()] = true;
    open_.pop_back();
  }

  void OnMapStart(const YAML::Mark &mark, const std::string &tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (tag != "?" && tag != "!" && tag != kStandard + "map") refuse_collection(tag, mark);
    open(add(YamlType::mapping, mark), anchor);
  }
  void OnMapEnd() override {
    std::size_t id = open_.back();
    open_.pop_back();
    // The mapping counts as done only after flatten, so a merge that names the mapping itself, or
    // one still open around it, is refused by check_mergeable.
    flatten(id);
    done_[id] = true;
  }

 private:
  std::vector<std::size_t> anchors_;
  std::vector<std::size_t> open_;
  std::vector<bool> done_;
  // Kept by node id, so an alias of a merge key acts as a merge key too.
  std::vector<bool> merge_key_;
  std::size_t merged_pairs_ = 0;

  std::size_t add(YamlType type, const YAML::Mark &mark) {
    YamlNode node;
    node.type = type;
    node.mark = to_mark(mark);
    doc.nodes.push_back(std::move(node));
    done_.push_back(type != YamlType::mapping && type != YamlType::sequence);
    merge_key_.push_back(false);
    return doc.nodes.size() - 1;
  }

  // Collections register their anchor when they start, not when they end, so an alias inside one
  // can refer back to it and form a cycle.
  void attach(std::size_t id, YAML::anchor_t anchor) {
    if (anchor != 0) {
      if (anchors_.size() < anchor) anchors_.resize(anchor);
      anchors_[anchor - 1] = id;
    }
    // With nothing open, the node is the root. In a mapping, keys and values arrive in turn, which
    // gives the alternating children that flatten relies on.
    if (open_.empty())
      doc.root = id;
    else
      doc.nodes[open_.back()].children.push_back(id);
  }

  void open(std::size_t id, YAML::anchor_t anchor) {
    // attach must come first: once the id is on the stack, the node would be added as its own
    // child.
    attach(id, anchor);
    open_.push_back(id);
  }

  [[noreturn]] static void refuse(const std::string &tag, const YAML::Mark &mark) {
    throw YamlError("the tag " + short_tag(tag) + " is not allowed (only standard YAML types are)",
                    to_mark(mark));
  }
  // Tells a standard tag on the wrong kind of node from one that is not accepted at all: !!int on
  // a list does not fit, !!set on a map is not allowed.
  [[noreturn]] static void refuse_collection(const std::string &tag, const YAML::Mark &mark) {
    const std::string s = short_tag(tag);
    if (s == "!!str" || s == "!!int" || s == "!!float" || s == "!!bool" || s == "!!null" ||
        s == "!!seq" || s == "!!map")
      throw YamlError("the tag " + s + " does not fit this node", to_mark(mark));
    refuse(tag, mark);
  }
  [[noreturn]] static void bad_value(const std::string &tag, const std::string &value,
                                     const YAML::Mark &mark) {
    throw YamlError("invalid " + short_tag(tag) + " value " + quoted(value), to_mark(mark));
  }

  bool is_merge_key(std::size_t id) const { return merge_key_[id]; }

  // Errors carry the mark of the merge value, even when a single entry of a list is the cause. A
  // mapping that passes has been flattened already, so its pairs hold no merge keys.
  void check_mergeable(std::size_t id, const YamlNode &at) {
    const YamlNode &node = doc.nodes[id];
    if (node.type != YamlType::mapping)
      throw YamlError("expected a mapping for merging", at.mark);
    if (!done_[id]) throw YamlError("a mapping cannot be merged into itself", at.mark);
  }

  // Merge keys ("<<") bring in the pairs of another mapping, or of a list of mappings (earlier
  // ones win), ahead of the mapping's own pairs, which win over all of them.
  void flatten(std::size_t id) {
    const std::vector<std::size_t> &children = doc.nodes[id].children;
    bool any = false;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2)
      if (is_merge_key(children[i])) any = true;
    if (!any) return;
    std::vector<std::size_t> merged, own;
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      std::size_t key = children[i], value = children[i + 1];
      if (!is_merge_key(key)) {
        own.push_back(key);
        own.push_back(value);
        continue;
      }
      const YamlNode &v = doc.nodes[value];
      std::vector<std::size_t> sources;
      if (v.type == YamlType::mapping) {
        sources.push_back(value);
      } else if (v.type == YamlType::sequence) {
        // Later pairs win, so the list is walked backwards to favour its first entry: [*base,
        // *extra] copies the pairs of extra, then those of base.
        for (auto it = v.children.rbegin(); it != v.children.rend(); ++it) sources.push_back(*it);
      } else {
        throw YamlError("expected a mapping or a list of mappings for merging", v.mark);
      }
      for (std::size_t src : sources) {
        check_mergeable(src, v);
        const std::vector<std::size_t> &pairs = doc.nodes[src].children;
        merged_pairs_ += pairs.size() / 2;
        // Checked before copying, against a total for the whole document. If each level merges the
        // previous mapping twice, starting from one pair, the levels add 2, 4, 8 and so on: 19
        // levels reach 1048574, and the twentieth throws.
        if (merged_pairs_ > kMaxMergedPairs)
          throw YamlError("merge keys make the document too large", v.mark);
        merged.insert(merged.end(), pairs.begin(), pairs.end());
      }
    }
    merged.insert(merged.end(), own.begin(), own.end());
    doc.nodes[id].children = std::move(merged);
  }
};

}  // namespace

YamlError::YamlError(const std::string &reason, YamlMark mark)
    : std::runtime_error("line " + std::to_string(mark.line) + ", column " +
                         std::to_string(mark.column) + ": " + reason),
      reason_(reason),
      mark_(mark) {}

std::string short_tag(const std::string &tag) {
  // A tag shorter than the prefix is compared over its own length and simply differs, so it comes
  // back unchanged.
  if (tag.compare(0, kStandard.size(), kStandard) == 0) return "!!" + tag.substr(kStandard.size());
  return tag;
}

YamlDocument parse_yaml_document(const std::string &text) {
  Builder builder;
  std::istringstream in(text);
  try {
    YAML::Parser parser(in);
    // The loop goes on past the first document so that a second one reaches OnDocumentStart and is
    // refused.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::DeepRecursion &e) {
    // DeepRecursion derives from YAML::Exception, so its handler has to stand first. A YamlError
    // thrown by the builder matches neither handler and passes through.
    throw YamlError("the document is nested too deeply", to_mark(e.mark));
  } catch (const YAML::Exception &e) {
    throw YamlError(e.msg, to_mark(e.mark));
  }
  // A member is not moved implicitly on return; without std::move the whole graph would be copied.
  return std::move(builder.doc);
}

}  // namespace kmp::core
