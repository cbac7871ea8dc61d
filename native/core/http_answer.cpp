/*
 * Turns the bytes of an HTTP/1.x answer into a status, a reason and a verdict on where the body
 * ends and whether the connection may be used again. The parse functions judge a single line or
 * list and keep no state. AnswerParser cuts its input into lines and runs of body bytes, and moves
 * state_ on by what they report. What a head's fields said is gathered in members that
 * decide_framing reads at the empty line. fail() serves while there is no final status to give;
 * framing_fault() ends a final answer early but keeps its status. A body delimited by the close is
 * complete only after end_of_stream().
 */
#include "core/http_answer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace kmp::core::http {

namespace {

constexpr size_t kMaxHeadBytes = size_t{64} * 1024;  // a head, or a chunked body's trailer section
constexpr size_t kMaxLineBytes = size_t{8} * 1024;  // a chunk-size line

// A table over the 256 byte values, so callers must index it with an unsigned char: a plain char
// of 0x80 or above may be negative.
constexpr std::array<bool, 256> token_chars() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[(unsigned char)c] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChar = token_chars();

bool is_token(std::string_view s) {
  // An empty name is no token, which is how a field line that starts with its colon comes to be
  // refused.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kTokenChar[c]) return false;
  return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// HTAB, SP, visible ASCII or obs-text: what a reason phrase or a field value may hold.
bool is_text_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Splits a comma-separated list; calls fn(element) for each element, trimmed, empty ones
// included. Stops at the first element fn refuses and returns false then.
template <class Fn>
bool each_list_element(std::string_view value, Fn fn) {
  // An empty element still reaches fn: "a,,b" gives "a", "" and "b", and an empty value gives one
  // empty element. So fn decides whether gaps are allowed.
  for (;;) {
    size_t comma = value.find(',');
    if (!fn(trim_ows(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Appends a digit unless the result would exceed 64 bits; the test comes before the
// multiplication, which would wrap. In base 16 with digit 15 the bound is 2^60 - 1, so sixteen f's
// fit and a seventeenth is refused, with value left as it was.
bool add_digit(uint64_t &value, unsigned digit, unsigned base) {
  if (value > (UINT64_MAX - digit) / base) return false;
  value = value * base + digit;
  return true;
}

// Digits only: a sign, a blank or an empty text is refused. On failure value may hold the digits
// read so far.
bool parse_decimal(std::string_view text, uint64_t &value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text)
    if (!is_digit(c) || !add_digit(value, unsigned(c - '0'), 10)) return false;
  return true;
}

int hex_value(char c) {
  c = ascii_lower(c);
  if (is_digit(c)) return c - '0';
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The connection options of a Connection field that matter here.
void merge_connection(std::string_view value, bool &close, bool &keep_alive) {
  // The callback accepts unknown and empty options so that the walk reaches the end of the list,
  // and the |= keeps what an earlier Connection field said.
  each_list_element(value, [&](std::string_view option) {
    close |= iequals(option, "close");
    keep_alive |= iequals(option, "keep-alive");
    return true;
  });
}

}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

std::string printable(std::string_view s, size_t limit) {
  std::string out;
  // Bytes of 0x80 and above become '?' whether char is signed or not. The limit counts bytes of s,
  // so a cut text is three characters longer than it.
  for (char c : s.substr(0, limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (s.size() > limit) out += "...";
  return out;
}

const char *framing_name(Framing framing) {
  switch (framing) {
    case Framing::Length: return "length";
    case Framing::Chunked: return "chunked";
    case Framing::UntilClose: return "close";
    case Framing::None: break;
  }
  return "none";
}

// ---- The productions ---------------------------------------------------------------------------

namespace {

// "HTTP/d.d ddd", then the end or a space: twelve bytes at least.
bool has_status_line_shape(std::string_view line) {
  // The length test must stay first, as the fixed positions read here and below rely on it. In
  // "HTTP/1.1 200" the version digits are at 5 and 7 and the status at 9 to 11.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ')
    return false;
  for (size_t i : {5, 7, 9, 10, 11})
    if (!is_digit(line[i])) return false;
  return line.size() == 12 || line[12] == ' ';
}

}  // namespace

StatusLineCheck parse_status_line(std::string_view line, StatusLine &out) {
  if (!has_status_line_shape(line)) return StatusLineCheck::Malformed;
  // Only a line of the right shape gets this far: "HTTP/2.0 200" is an unsupported version, but
  // "HTTP/2 200" is too short and counts as malformed.
  if (line[5] != '1') return StatusLineCheck::UnsupportedVersion;
  out.minor = line[7] - '0';
  out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (out.status < 100) return StatusLineCheck::Malformed;
  // substr(13) would throw on a line of exactly twelve bytes, hence the test. The reason is a view
  // into the line, so a caller that keeps it must copy it.
  out.reason = line.size() > 12 ? line.substr(13) : std::string_view();
  out.reason_valid = std::all_of(out.reason.begin(), out.reason.end(),
                                 [](char c) { return is_text_byte((unsigned char)c); });
  return StatusLineCheck::Sound;
}

bool is_field_value(std::string_view value) {
  for (unsigned char c : value)
    if (!is_text_byte(c)) return false;
  return true;
}

bool parse_field_line(std::string_view line, FieldLine &out) {
  size_t colon = line.find(':');
  // Since a blank is not a token character, "Name : x" fails here too.
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return false;
  out.name = line.substr(0, colon);
  out.value = trim_ows(line.substr(colon + 1));
  return is_field_value(out.value);
}

bool merge_content_length(std::string_view value, std::string &seen, uint64_t &length) {
  return each_list_element(value, [&](std::string_view number) {
    // Later numbers are compared as text: "5, 5" agrees, while "5, 05" and "5," do not. An empty
    // `seen` can stand for "none yet" because parse_decimal refuses an empty number.
    if (!seen.empty()) return number == seen;
    if (!parse_decimal(number, length)) return false;
    seen.assign(number);
    return true;
  });
}

namespace {

// One element of a Transfer-Encoding list: a coding name, then parameters after a ";" if any.
bool merge_coding(std::string_view element, TransferCoding &coding) {
  size_t name_end = 0;
  while (name_end < element.size() && kTokenChar[(unsigned char)element[name_end]]) ++name_end;
  std::string_view name = element.substr(0, name_end);
  std::string_view params = trim_ows(element.substr(name_end));
  // After the name only a ";" may follow: "gzip;q=1" passes, "gzip x" and an empty element do not.
  // What comes after the ";" is not looked at.
  if (name.empty() || (!params.empty() && params.front() != ';')) return false;
  const bool chunked = iequals(name, "chunked");
  // Chunked comes last, once, and has no parameters.
  if (coding.chunked_last || (chunked && !params.empty())) return false;
  // "gzip, chunked" ends with this true. In "chunked, gzip" the second element finds it already
  // set and is refused, also when the two stand in separate fields.
  coding.chunked_last = chunked;
  return true;
}

}  // namespace

void merge_transfer_encoding(std::string_view value, TransferCoding &coding) {
  coding.present = true;
  // Once invalid, the coding stays so: a later sound field must not make it valid again.
  if (!coding.valid) return;
  coding.valid = each_list_element(
      value, [&](std::string_view element) { return merge_coding(element, coding); });
}

bool parse_chunk_size_line(std::string_view line, uint64_t &size) {
  if (line.empty() || line.back() != '\r') return false;  // chunked lines end in CRLF
  line.remove_suffix(1);
  size_t i = 0;
  size = 0;
  // Reads up to the first character that is not a hex digit: "1a;x" gives 26. The index is tested
  // before the character is read.
  for (int v; i < line.size() && (v = hex_value(line[i])) >= 0; ++i)
    if (!add_digit(size, unsigned(v), 16)) return false;
  // A line without digits must not pass for size 0, which would end the body.
  if (i == 0) return false;
  std::string_view rest = line.substr(i);
  while (!rest.empty() && is_ows(rest.front())) rest.remove_prefix(1);
  // Extensions are not used; they must still be text.
  if (!rest.empty() && rest.front() != ';') return false;
  return is_field_value(rest);
}

// ---- The parser
// ----------------------------------------------------------------------------------

size_t AnswerParser::feed(const char *data, size_t n) {
  // Set by the very first byte, so that a connection closed in silence can be told from an answer
  // cut off.
  if (n) started_ = true;
  size_t used = 0;
  // A step gets at least one byte, which feed_chunk_end relies on. A step that consumes nothing
  // has moved to Done or Failed, so the loop ends.
  while (used < n && state_ != State::Done && state_ != State::Failed)
    used += feed_step(data + used, n - used);
  return used;
}

size_t AnswerParser::feed_step(const char *p, size_t n) {
  switch (state_) {
    case State::Length:
    case State::ChunkData:
    case State::UntilClose: return feed_body(p, n);
    case State::ChunkCr:
    case State::ChunkLf: return feed_chunk_end(p, n);
    case State::StatusLine: return check_prefix(p, n) ? feed_lines(p, n) : 0;
    default: return feed_lines(p, n);
  }
}

void AnswerParser::end_of_stream() {
  switch (state_) {
    case State::UntilClose: state_ = State::Done; break;
    case State::Done:
    case State::Failed: break;
    // No final status is known in these two states, so there is nothing to report but failure.
    case State::StatusLine:
    case State::SkipFields: fail("the connection was closed in the middle of the answer"); break;
    case State::Fields:
      // framing_fault would only switch an interim head to skipping, and no further bytes will
      // come to end it.
      if (interim_)
        fail("the connection was closed in the middle of the answer");
      else
        framing_fault("the connection was closed in the middle of the answer's head");
      break;
    default: framing_fault("the connection was closed in the middle of the answer's body"); break;
  }
}

// An answer begins with "HTTP/": anything else is refused as soon as it shows.
bool AnswerParser::check_prefix(const char *p, size_t n) {
  static constexpr std::string_view kPrefix = "HTTP/";
  // The bytes in partial_ have already passed this check. With "HT" held and "TP/1.1" arriving, at
  // is 2, k is 3, and "TP/" is compared.
  const size_t at = partial_.size();
  if (at >= kPrefix.size()) return true;
  const size_t k = std::min(n, kPrefix.size() - at);
  if (std::string_view(p, k) == kPrefix.substr(at, k)) return true;
  fail("not an HTTP answer: '" + printable(partial_ + std::string(p, std::min<size_t>(n, 40)), 40) +
       "'");
  return false;
}

bool AnswerParser::line_too_long(size_t extra) {
  // The limit here is for a single line, so a body of many chunks does not run into it. The other
  // states count the whole section, line ends included.
  if (state_ == State::ChunkSize) {
    if (partial_.size() + extra <= kMaxLineBytes) return false;
    framing_fault("a chunk-size line of the answer's body is too long");
    return true;
  }
  head_bytes_ += extra;
  if (head_bytes_ <= kMaxHeadBytes) return false;
  if (state_ == State::StatusLine || interim_)
    fail("the answer's head exceeds 64 KiB");
  else
    framing_fault(state_ == State::Trailer ? "the answer's trailer fields exceed 64 KiB"
                                           : "the answer's head exceeds 64 KiB");
  return true;
}

// Gathers one line (up to its LF, which may come in a later piece), then acts on it.
size_t AnswerParser::feed_lines(const char *p, size_t n) {
  const char *lf = static_cast<const char *>(std::memchr(p, '\n', n));
  const size_t take = lf ? size_t(lf - p) + 1 : n;
  // Checked before anything is appended, so partial_ cannot grow past the limits.
  if (line_too_long(take)) return take;
  if (!lf) {
    partial_.append(p, n);
    return n;
  }
  // A line that lies whole within this piece is used in place; only one split over pieces is
  // joined in partial_.
  std::string_view line(p, take - 1);
  if (!partial_.empty()) {
    partial_.append(line);
    line = partial_;
  }
  // The line may be a view of partial_, so that is cleared only afterwards.
  on_line(line);
  partial_.clear();
  return take;
}

void AnswerParser::on_line(std::string_view line) {
  // Goes first because the CR must still be there: parse_chunk_size_line insists on it.
  if (state_ == State::ChunkSize) return on_chunk_size_line(line);
  // In a head or trailer section a bare LF ends a line as well as CRLF.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  switch (state_) {
    case State::StatusLine: on_status_line(line); break;
    case State::Fields: on_field_line(line); break;
    case State::SkipFields:
      if (line.empty()) on_head_end();
      break;
    default: on_trailer_line(line); break;
  }
}

void AnswerParser::on_status_line(std::string_view line) {
  StatusLine sl;
  switch (parse_status_line(line, sl)) {
    case StatusLineCheck::Malformed: return fail("malformed status line '" + printable(line) + "'");
    case StatusLineCheck::UnsupportedVersion:
      return fail("unsupported HTTP version '" + printable(line.substr(0, 8)) + "'");
    case StatusLineCheck::Sound: break;
  }
  // Drops what an interim head before this one said, including a malformed field left in field_,
  // so that none of it affects the final answer.
  length_text_.clear();
  coding_ = TransferCoding();
  close_ = keep_alive_token_ = false;
  field_.clear();
  state_ = State::Fields;
  // 100 or 103 is interim and another status line must follow; 101 counts as final and is refused
  // in decide_framing.
  interim_ = sl.status < 200 && sl.status != 101;
  if (interim_) return;
  // Set for a final answer only, as has_final_status() takes 0 to mean that none has arrived.
  status_ = sl.status;
  minor_ = sl.minor;
  reason_.assign(sl.reason);
  // Must come after state_ and interim_ are set, since framing_fault chooses the next state from
  // them.
  if (!sl.reason_valid) framing_fault("the reason phrase holds a control character");
}

void AnswerParser::on_field_line(std::string_view line) {
  if (line.empty()) {
    take_field(true);
    // A fault in the last field of a final head has already set Done, which on_head_end must not
    // undo. In an interim head it set SkipFields, and on_head_end goes on to the next status line.
    if (state_ != State::Done) on_head_end();
    return;
  }
  if (is_ows(line.front())) {  // an obsolete folded line continues the field before it
    if (field_.empty()) return framing_fault("a folded line before the answer's first field");
    // The fold becomes one space: "a: b" followed by "   c" is held as "a: b c".
    field_ += ' ';
    field_.append(trim_ows(line));
    return;
  }
  take_field(true);
  field_.assign(line);
}

void AnswerParser::on_trailer_line(std::string_view line) {
  if (line.empty()) {
    // Trailer fields are checked for form and dropped. The head has settled the framing, so a
    // Content-Length here changes nothing.
    take_field(false);
    if (state_ == State::Trailer) state_ = State::Done;
    return;
  }
  if (is_ows(line.front())) {
    if (field_.empty()) return framing_fault("a folded line before the answer's first trailer");
    field_ += ' ';
    field_.append(trim_ows(line));
    return;
  }
  take_field(false);
  field_.assign(line);
}

// Checks the field held (now known to be complete) and notes what it says of the framing.
void AnswerParser::take_field(bool framing_fields) {
  // Nothing is held at the first line of a section, so there is nothing to check.
  if (field_.empty()) return;
  FieldLine f;
  if (!parse_field_line(field_, f))
    return framing_fault("malformed field line '" + printable(field_) + "'");
  if (!framing_fields) {
    field_.clear();
    return;
  }
  if (iequals(f.name, "Content-Length")) {
    if (!merge_content_length(f.value, length_text_, length_))
      return framing_fault("invalid or conflicting Content-Length '" + printable(f.value) + "'");
  } else if (iequals(f.name, "Transfer-Encoding")) {
    merge_transfer_encoding(f.value, coding_);
    if (!coding_.valid)
      return framing_fault("invalid Transfer-Encoding '" + printable(f.value) + "'");
  } else if (iequals(f.name, "Connection")) {
    merge_connection(f.value, close_, keep_alive_token_);
  }
  field_.clear();
}

void AnswerParser::on_head_end() {
  // The next head, or the trailer section, gets a limit of its own.
  head_bytes_ = 0;
  if (interim_) {
    state_ = State::StatusLine;  // the final answer follows
    return;
  }
  framing_ = decide_framing();
  // decide_framing may have found a fault and set Done; starting the body would overwrite that.
  if (state_ == State::Fields) start_body();
}

// How the final answer's body is delimited, from its status and fields.
Framing AnswerParser::decide_framing() {
  // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive". "close" wins when both are given.
  keep_alive_ = !close_ && (minor_ >= 1 || keep_alive_token_);
  if (status_ == 101) {
    framing_fault("a 101 (Switching Protocols) answer to a request that asked for no upgrade");
    return Framing::None;
  }
  // These have no body, whatever their length or coding fields say, so this test precedes the
  // others.
  if (status_ == 204 || status_ == 304) return Framing::None;
  if (coding_.present) {
    if (minor_ == 0) framing_fault("Transfer-Encoding in an HTTP/1.0 answer");
    // A length beside the coding is a sign of a confused peer: this answer, then no other.
    if (!coding_.chunked_last || !length_text_.empty()) keep_alive_ = false;
    // When the last coding is not chunked, only the close of the connection shows where the body
    // ends.
    return coding_.chunked_last ? Framing::Chunked : Framing::UntilClose;
  }
  if (!length_text_.empty()) return Framing::Length;
  keep_alive_ = false;
  return Framing::UntilClose;
}

void AnswerParser::start_body() {
  switch (framing_) {
    case Framing::None: state_ = State::Done; break;
    case Framing::Length:
      remaining_ = length_;
      // A length of 0 must be Done at once: no body byte will come to trigger another step.
      state_ = remaining_ ? State::Length : State::Done;
      break;
    case Framing::Chunked: state_ = State::ChunkSize; break;
    case Framing::UntilClose: state_ = State::UntilClose; break;
  }
}

size_t AnswerParser::feed_body(const char *p, size_t n) {
  // Takes no more than the body still lacks: with 10 remaining, a piece of 4 leaves 6, and a piece
  // of 12 leaves 2 bytes unconsumed for feed's caller to notice.
  const size_t k = state_ == State::UntilClose ? n : (size_t)std::min<uint64_t>(n, remaining_);
  if (body_) body_->append(p, k);
  if (state_ == State::UntilClose) return k;
  remaining_ -= k;
  // The end of a chunk's data is not the end of the body: its CRLF and the next size line follow.
  if (remaining_ == 0) state_ = state_ == State::Length ? State::Done : State::ChunkCr;
  return k;
}

// The CRLF after a chunk's data, byte by byte: nothing else may stand there.
size_t AnswerParser::feed_chunk_end(const char *p, size_t) {
  const bool cr = state_ == State::ChunkCr;
  if (*p != (cr ? '\r' : '\n')) {
    framing_fault("a chunk is longer than its stated size");
    return 0;
  }
  state_ = cr ? State::ChunkLf : State::ChunkSize;
  return 1;
}

void AnswerParser::on_chunk_size_line(std::string_view line) {
  uint64_t size = 0;
  if (!parse_chunk_size_line(line, size))
    return framing_fault("malformed chunk-size line '" + printable(line) + "'");
  head_bytes_ = 0;
  remaining_ = size;
  // The chunk of size 0 has no data and no CRLF after it, so the trailer section starts right
  // away; in "0\r\n\r\n" the second CRLF is the empty line that ends it.
  state_ = size ? State::ChunkData : State::Trailer;
}

void AnswerParser::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

void AnswerParser::framing_fault(std::string why) {
  // The first fault is kept, as later ones may only follow from it. One from an interim head stays
  // too, so keep_alive() is false even when the final answer is sound.
  if (framing_error_.empty()) framing_error_ = std::move(why);
  // An interim answer gone wrong: its head is skipped to its end, as the final answer follows.
  state_ = interim_ && (state_ == State::Fields || state_ == State::SkipFields) ? State::SkipFields
                                                                                : State::Done;
}

}  // namespace kmp::core::http
