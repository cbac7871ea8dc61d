/*
 * Turns YAML text into a flat table of nodes that refer to each other by index, and expands merge
 * keys in it on request. compose_yaml() pulls libyaml events one at a time and attaches each new
 * node to the innermost open collection; an alias attaches the node it names again, so nodes can
 * be shared and even contain themselves. flatten_mapping() works afterwards on the composed
 * document, rewriting the pairs of one mapping and of the maps merged into it. Both use explicit
 * stacks with a depth limit instead of recursion, and report bad input as a YamlError that carries
 * a position.
 */
#include "core/yaml_compose.hpp"

#include <yaml.h>

#include <climits>
#include <cstdio>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace kmp::core {

namespace {

// libyaml counts lines and columns from 0, so 0 becomes 1. Values too large for an int stay at
// INT_MAX instead of overflowing.
int one_based(std::size_t zero_based) {
  return zero_based < std::size_t(INT_MAX) ? int(zero_based) + 1 : INT_MAX;
}

YamlMark to_mark(const yaml_mark_t &mark) { return {one_based(mark.line), one_based(mark.column)}; }

std::string at(YamlMark mark) {
  return "line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

// The mark of byte `offset` of `text`, counted as libyaml counts: a line break is LF (CR is gone
// by now), NEL, LS or PS; a column is a character.
YamlMark mark_of_offset(std::string_view text, std::size_t offset) {
  YamlMark mark;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = (unsigned char)text[i];
    const bool nel = c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] == 0x85;
    const bool ls_ps = c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
                       ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9);
    if (c == '\n' || nel || ls_ps) {
      ++mark.line;
      mark.column = 1;
      // Passes the rest of a multi-byte break; the loop's own step covers one byte. LS is E2 80
      // A8, so 2 more are skipped and its tail does not count on the new line.
      i += nel ? 1 : ls_ps ? 2 : 0;
    } else if ((c & 0xC0) != 0x80) {
      // Continuation bytes add nothing: "é" is C3 A9 and moves the column by one.
      ++mark.column;
    }
  }
  return mark;
}

// One event, released however the composer leaves.
class Event {
 public:
  Event() = default;
  Event(const Event &) = delete;
  Event &operator=(const Event &) = delete;
  ~Event() { clear(); }

  // Frees the previous event before the parser overwrites the storage. Pointers and references
  // into that event are invalid from then on.
  yaml_event_t *slot() {
    clear();
    return &event_;
  }
  // Called only after a successful parse; until then live_ is false, and the destructor leaves the
  // slot alone.
  void taken() { live_ = true; }
  const yaml_event_t &operator*() const { return event_; }
  const yaml_event_t *operator->() const { return &event_; }

 private:
  void clear() {
    if (live_) yaml_event_delete(&event_);
    live_ = false;
  }
  yaml_event_t event_{};
  bool live_ = false;
};

// libyaml's event parser over a UTF-8 text.
class EventParser {
 public:
  // Neither libyaml nor text_ copies the input, so the characters behind `text` must outlive this
  // object.
  explicit EventParser(std::string_view text) : text_(text) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    // The encoding is left to libyaml, as Python's loader leaves it: it takes a byte order mark
    // at the start away (one elsewhere is another matter). The text is UTF-8 by now.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text.data()),
                                 text.size());
  }
  EventParser(const EventParser &) = delete;
  EventParser &operator=(const EventParser &) = delete;
  ~EventParser() { yaml_parser_delete(&parser_); }

  void next(Event &event) {
    if (!yaml_parser_parse(&parser_, event.slot())) fail();
    event.taken();
  }

 private:
  [[noreturn]] void fail() const {
    // Running out of memory is no fault of the document, so it is not reported as a YamlError with
    // a position.
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    const std::string problem = parser_.problem ? parser_.problem : "the parser failed";
    // For a reader error libyaml gives a byte offset instead of a mark, so the position is counted
    // afresh from the text. A negative problem_value means there is no value to show; 7 would be
    // shown as " (#x0007)".
    if (parser_.error == YAML_READER_ERROR) {
      char value[32];
      std::snprintf(value, sizeof value, " (#x%04X)", unsigned(parser_.problem_value));
      throw YamlError(problem + (parser_.problem_value >= 0 ? value : ""),
                      mark_of_offset(text_, parser_.problem_offset));
    }
    const YamlMark mark = to_mark(parser_.problem_mark);
    std::string reason = problem;
    if (parser_.context) {
      const YamlMark context = to_mark(parser_.context_mark);
      reason += std::string(", ") + parser_.context;
      // The start of the context is added only when it differs from the place of the problem,
      // which the error already carries.
      if (context.line != mark.line || context.column != mark.column)
        reason += " that starts at " + at(context);
    }
    throw YamlError(reason, mark);
  }

  std::string_view text_;
  yaml_parser_t parser_{};
};

std::string text_of(const yaml_char_t *s) { return s ? reinterpret_cast<const char *>(s) : ""; }

bool is_non_specific(const yaml_char_t *tag) { return !tag || (tag[0] == '!' && tag[1] == '\0'); }

class Composer {
 public:
  explicit Composer(std::string_view text) : parser_(text) {}

  // Can be used once, since it moves the document out. An empty stream has no document start
  // event, so the result then has no nodes. After the document one more event is read, so that
  // trailing content is refused and not ignored.
  YamlDocument compose() {
    parser_.next(event_);  // the stream's start
    parser_.next(event_);
    if (event_->type == YAML_DOCUMENT_START_EVENT) {
      compose_document();
      parser_.next(event_);
      if (event_->type != YAML_STREAM_END_EVENT)
        throw YamlError("expected a single document, but found another",
                        to_mark(event_->start_mark));
    }
    return std::move(doc_);
  }

 private:
  // A collection whose end has not been seen yet. In a mapping, `key` holds the key node while
  // key_pending is set, until its value arrives.
  struct Open {
    std::size_t id;
    bool key_pending = false;
    std::size_t key = 0;
  };

  void compose_document() {
    for (;;) {
      parser_.next(event_);
      // Refers to the storage inside event_, so it must not be used after the next call to
      // parser_.next().
      const yaml_event_t &e = *event_;
      switch (e.type) {
        case YAML_ALIAS_EVENT: attach(alias(e)); break;
        case YAML_SCALAR_EVENT: attach(scalar(e)); break;
        case YAML_SEQUENCE_START_EVENT:
          open(e, YamlKind::sequence, e.data.sequence_start.anchor, e.data.sequence_start.tag);
          break;
        case YAML_MAPPING_START_EVENT:
          open(e, YamlKind::mapping, e.data.mapping_start.anchor, e.data.mapping_start.tag);
          break;
        case YAML_SEQUENCE_END_EVENT:
        // The parser delivers balanced start and end events, so the innermost collection is the
        // one that ends.
        case YAML_MAPPING_END_EVENT: open_.pop_back(); break;
        case YAML_DOCUMENT_END_EVENT: return;
        default: throw YamlError("unexpected parser event", to_mark(e.start_mark));
      }
    }
  }

  // Returns the index of the new node. Growing the table may move the nodes, so callers keep
  // indices and take references only after this call. An untagged scalar gets its tag in scalar(),
  // which knows whether it was quoted.
  std::size_t add(YamlKind kind, const yaml_event_t &e, const yaml_char_t *tag) {
    YamlNode node;
    node.kind = kind;
    node.mark = to_mark(e.start_mark);
    if (!is_non_specific(tag)) {
      node.tag = standard_tag(text_of(tag));
      if (node.tag == YamlTag::other) node.other_tag = text_of(tag);
    } else if (kind == YamlKind::sequence) {
      node.tag = YamlTag::seq;
    } else if (kind == YamlKind::mapping) {
      node.tag = YamlTag::map;
    }
    doc_.nodes.push_back(std::move(node));
    return doc_.nodes.size() - 1;
  }

  std::size_t scalar(const yaml_event_t &e) {
    const auto &s = e.data.scalar;
    check_new_anchor(s.anchor, e);
    std::size_t id = add(YamlKind::scalar, e, s.tag);
    YamlNode &node = doc_.nodes[id];
    // Copied by length, because a quoted scalar may contain zero characters. Without a tag, a
    // plain 12 then goes through resolve_implicit(), while a quoted "12" is a string.
    node.text.assign(reinterpret_cast<const char *>(s.value), s.length);
    // Untagged (or "!"): plain scalars are typed by the implicit rules, quoted ones are strings.
    if (is_non_specific(s.tag))
      node.tag = s.plain_implicit ? resolve_implicit(node.text) : YamlTag::str;
    name_anchor(s.anchor, id);
    return id;
  }

  // Gives the index of the anchored node itself, not a copy. The anchor must come earlier in the
  // text.
  std::size_t alias(const yaml_event_t &e) {
    auto found = anchors_.find(text_of(e.data.alias.anchor));
    if (found == anchors_.end())
      throw YamlError("found undefined alias *" + text_of(e.data.alias.anchor),
                      to_mark(e.start_mark));
    return found->second;
  }

  void open(const yaml_event_t &e, YamlKind kind, const yaml_char_t *anchor,
            const yaml_char_t *tag) {
    check_new_anchor(anchor, e);
    // Tested before the new collection is pushed, so exactly kMaxYamlDepth levels are accepted and
    // the next one is refused.
    if (open_.size() >= kMaxYamlDepth)
      throw YamlError("the document is nested too deeply (more than " +
                          std::to_string(kMaxYamlDepth) + " lists and maps inside each other)",
                      to_mark(e.start_mark));
    std::size_t id = add(kind, e, tag);
    // Named before its content, which may refer back to it.
    name_anchor(anchor, id);
    // Attached to its parent before it is pushed: the other way round, the collection would become
    // its own child.
    attach(id);
    open_.push_back(Open{id});
  }

  // Runs before the node is added. Since a repeated name is an error, an alias has one possible
  // target, and the emplace in name_anchor() does not meet an existing entry.
  void check_new_anchor(const yaml_char_t *anchor, const yaml_event_t &e) {
    if (!anchor) return;
    auto found = anchors_.find(text_of(anchor));
    if (found != anchors_.end())
      throw YamlError("found a second anchor &" + found->first + " (the first is at " +
                          at(doc_.nodes[found->second].mark) + ")",
                      to_mark(e.start_mark));
  }

  void name_anchor(const yaml_char_t *anchor, std::size_t id) {
    if (anchor) anchors_.emplace(text_of(anchor), id);
  }

  // Within a mapping, nodes arrive as key, value, key, value. For {a: 1}, "a" is stored as the
  // pending key and "1" completes the pair. Repeated keys are all kept, in the order of the text.
  void attach(std::size_t id) {
    if (open_.empty()) {
      doc_.root = id;
      return;
    }
    Open &parent = open_.back();
    YamlNode &node = doc_.nodes[parent.id];
    if (node.kind == YamlKind::sequence) {
      node.items.push_back(id);
    } else if (!parent.key_pending) {
      parent.key_pending = true;
      parent.key = id;
    } else {
      parent.key_pending = false;
      node.pairs.push_back(YamlPair{parent.key, id});
    }
  }

  EventParser parser_;
  Event event_;
  YamlDocument doc_;
  // Innermost collection last; empty while the root is awaited and again once it is complete.
  std::vector<Open> open_;
  std::unordered_map<std::string, std::size_t> anchors_;
};

// One mapping being flattened: its merge pairs, which map or list item is next, and what has
// been merged so far.
struct MergeFrame {
  // Index of the mapping being flattened.
  std::size_t node = 0;
  std::vector<YamlPair> sources;  // the merge pairs, one per distinct key text
  std::size_t source = 0;
  std::size_t item = 0;  // of a list of maps, how many have been taken (from its end)
  std::vector<YamlPair> merged;
  // Holds node indices, not key texts: a key node reached twice through aliases is merged once,
  // while two separate keys spelled alike are both kept.
  std::unordered_set<std::size_t> seen;  // key nodes merged
  std::optional<std::size_t> waiting;    // a map to take in once it is flattened
};

class Merger {
 public:
  explicit Merger(YamlDocument &doc) : doc_(doc) {}

  // Each turn takes in the map the top frame waited for, then picks the next one. If that map has
  // merge keys of its own, begin() puts a frame on top and the lower frame waits until it is done;
  // otherwise it is taken in on the next turn. Mappings that are mere values, not merged, are left
  // unflattened.
  void flatten(std::size_t id) {
    if (!begin(id)) return;
    while (!stack_.empty()) {
      MergeFrame &frame = stack_.back();
      if (frame.waiting) take_in(frame, *frame.waiting);
      frame.waiting.reset();
      std::optional<std::size_t> next = next_source(frame);
      if (!next) {
        // Removes the top frame, so `frame` is invalid afterwards and the loop must start over.
        finish();
        continue;
      }
      // `frame` may move when begin() pushes: set what it waits for first.
      frame.waiting = next;
      begin(*next);
    }
  }

 private:
  // Starts flattening `id`; false when there is nothing to merge (done at once).
  bool begin(std::size_t id) {
    // The reference holds throughout, because merging changes nodes but adds none. The string
    // views in by_text rely on this too.
    YamlNode &node = doc_.nodes[id];
    if (node.flattened) return false;
    std::vector<YamlPair> sources;
    std::unordered_map<std::string_view, std::size_t> by_text;
    for (const YamlPair &pair : node.pairs) {
      YamlNode &key = doc_.nodes[pair.key];
      // Changes the key node itself, so an alias to it sees a string as well.
      if (key.tag == YamlTag::value) key.tag = YamlTag::str;
      if (key.tag != YamlTag::merge) continue;
      if (key.kind != YamlKind::scalar)
        throw YamlError("a merge key must be a scalar, not a " + std::string(kind_name(key.kind)),
                        key.mark);
      // Merge keys of the same text: the last one's value, in the first one's place.
      auto [at, added] = by_text.emplace(key.text, sources.size());
      if (added)
        sources.push_back(pair);
      else
        sources[at->second] = pair;
    }
    if (sources.empty()) {
      node.flattened = true;
      return false;
    }
    std::vector<YamlPair> own;
    for (const YamlPair &pair : node.pairs)
      if (doc_.nodes[pair.key].tag != YamlTag::merge) own.push_back(pair);
    // The merge pairs leave the node before its frame is pushed. A map that merges itself through
    // an alias therefore shows no merge keys when it comes round again, which ends the cycle.
    node.pairs = std::move(own);
    // Limits how long a chain of maps merging maps may be, not how many maps one mapping merges.
    if (stack_.size() >= kMaxYamlDepth)
      throw YamlError("merge keys are nested too deeply (more than " +
                          std::to_string(kMaxYamlDepth) + " maps merged into each other)",
                      node.mark);
    MergeFrame frame;
    frame.node = id;
    frame.sources = std::move(sources);
    stack_.push_back(std::move(frame));
    return true;
  }

  // The next map that the top frame merges, or none when all are taken in.
  std::optional<std::size_t> next_source(MergeFrame &frame) {
    while (frame.source < frame.sources.size()) {
      const YamlNode &value = doc_.nodes[frame.sources[frame.source].value];
      if (value.kind == YamlKind::mapping) {
        ++frame.source;
        return frame.sources[frame.source - 1].value;
      }
      if (value.kind != YamlKind::sequence)
        throw YamlError("expected a mapping or a list of mappings to merge, but found a scalar",
                        value.mark);
      // The list is used up, or was empty: the item counter returns to 0 for the next source.
      if (frame.item == value.items.size()) {
        frame.item = 0;
        ++frame.source;
        continue;
      }
      // Counts back from the end: a list of 3 gives items 2, 1, 0. Earlier maps of the list thus
      // add their pairs after those of later ones.
      std::size_t item = value.items[value.items.size() - 1 - frame.item++];
      const YamlNode &map = doc_.nodes[item];
      if (map.kind != YamlKind::mapping)
        throw YamlError("expected a mapping to merge, but found a " +
                            std::string(kind_name(map.kind)),
                        map.mark);
      return item;
    }
    return std::nullopt;
  }

  // Every pair looked at counts, merged or not: a map merged by many maps costs each of them.
  void take_in(MergeFrame &frame, std::size_t source) {
    const std::vector<YamlPair> &pairs = doc_.nodes[source].pairs;
    // The total lives in the document and so adds up over separate calls of flatten_mapping(): a
    // map of 3 pairs merged by 10 maps counts 30. The limit is tested before any of these pairs is
    // copied.
    doc_.merged_pairs += pairs.size();
    if (doc_.merged_pairs > kMaxMergedPairs)
      throw YamlError("merge keys make the document too large (more than " +
                          std::to_string(kMaxMergedPairs) + " pairs to merge)",
                      doc_.nodes[frame.node].mark);
    for (const YamlPair &pair : pairs)
      if (frame.seen.insert(pair.key).second) frame.merged.push_back(pair);
  }

  void finish() {
    MergeFrame &frame = stack_.back();
    YamlNode &node = doc_.nodes[frame.node];
    // Merged pairs go before the mapping's own. With a base of {a: 1, b: 2} and an own b: 3, the
    // result is a: 1, b: 2, b: 3, so a reader that lets the last equal key win gets 3.
    if (!frame.merged.empty()) {
      frame.merged.insert(frame.merged.end(), node.pairs.begin(), node.pairs.end());
      node.pairs = std::move(frame.merged);
    }
    node.flattened = true;
    // Copied out because pop_back() destroys the frame. The frame below then takes this map in,
    // now with its final pairs.
    std::size_t done = frame.node;
    stack_.pop_back();
    if (!stack_.empty()) stack_.back().waiting = done;
  }

  YamlDocument &doc_;
  std::vector<MergeFrame> stack_;
};

}  // namespace

YamlError::YamlError(const std::string &reason, YamlMark mark)
    : std::runtime_error(at(mark) + ": " + reason), reason_(reason), mark_(mark) {}

// `text` need only last for the call, since the nodes hold copies of their characters.
YamlDocument compose_yaml(std::string_view text) { return Composer(text).compose(); }

// Does nothing for a mapping already flattened, so repeated calls do not merge twice.
void flatten_mapping(YamlDocument &doc, std::size_t id) { Merger(doc).flatten(id); }

const char *kind_name(YamlKind kind) {
  switch (kind) {
    case YamlKind::scalar: return "scalar";
    case YamlKind::sequence: return "sequence";
    case YamlKind::mapping: return "mapping";
  }
  // Reached only by a value outside the three enumerators.
  return "node";
}

}  // namespace kmp::core
