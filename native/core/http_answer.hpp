// Reading an HTTP/1.x answer: pure functions over bytes, one for each part of the message's
// grammar, and an incremental parser built from them that takes the answer in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmp::core::http {

// "HTTP/1.1 200 OK": version, status code and reason phrase.
struct StatusLine {
  int minor = 1;               // the x of HTTP/1.x
  long status = 0;             // three digits, 100 or more
  std::string_view reason;     // as received
  bool reason_valid = true;    // only HTAB, SP, visible ASCII and bytes of 0x80 and above
};

enum class StatusLineCheck { Sound, Malformed, UnsupportedVersion };

// The status line without its line end. Sound when the version is HTTP/1.x and three digits
// (100 or more) follow a space, then the end or a space and the reason phrase.
StatusLineCheck parse_status_line(std::string_view line, StatusLine &out);

struct FieldLine {
  std::string_view name;
  std::string_view value;  // without the whitespace around it
};

// `name: value` without its line end: a token, a colon at once (no whitespace before it), and a
// value of visible characters with inner spaces or tabs only (no control byte).
bool parse_field_line(std::string_view line, FieldLine &out);

// Whether `value` (without surrounding whitespace) is a valid field value.
bool is_field_value(std::string_view value);

// A Content-Length value (one number, or a list of the same number written the same way), merged
// with what earlier fields of the same answer said (`seen`: the text of the number, empty when
// none). False when it is not a number, conflicts with an earlier one, or exceeds 2^64 - 1.
bool merge_content_length(std::string_view value, std::string &seen, uint64_t &length);

// What a Transfer-Encoding list says of the framing, merged over all such fields of an answer.
struct TransferCoding {
  bool present = false;
  bool chunked_last = false;  // the last coding is chunked: the body is framed by chunks
  bool valid = true;          // chunked only once and last; every element a coding name
};
void merge_transfer_encoding(std::string_view value, TransferCoding &coding);

// The size of a chunk from its line (without the line end, the CR still there): hex digits
// (leading zeros allowed), optional extensions, and a CR. False when malformed or too large.
bool parse_chunk_size_line(std::string_view line, uint64_t &size);

enum class Framing { None, Length, Chunked, UntilClose };

// Text from the peer made safe to put in an error message or a log line.
std::string printable(std::string_view s, size_t limit = 80);

// The ASCII lower case of `c`; other bytes as they are.
char ascii_lower(char c);

// ASCII case-insensitive comparison, as field names and tokens are compared.
bool iequals(std::string_view a, std::string_view b);

// `s` without leading and trailing blanks and tabs (optional whitespace).
std::string_view trim_ows(std::string_view s);

const char *framing_name(Framing framing);

// Takes an answer piece by piece. Interim (1xx) answers are skipped, whatever their number. A
// final answer whose status line is sound gives its status however the rest turns out: when its
// framing is not well-formed (a malformed field, conflicting lengths, a broken chunk, an end in
// the middle), it is complete at once, `framing_error()` says why, and the connection must not
// be used again.
class AnswerParser {
 public:
  // `body`, when given, receives the bytes of the final answer's body (for tests).
  explicit AnswerParser(std::string *body = nullptr) : body_(body) {}

  // Consumes bytes of the answer; returns how many belong to it (fewer than n once complete).
  size_t feed(const char *data, size_t n);
  // The peer closed the connection.
  void end_of_stream();

  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  bool started() const { return started_; }
  // A final answer's status line has arrived (the answer may still be under way).
  bool has_final_status() const { return status_ != 0; }
  long status() const { return status_; }
  const std::string &reason() const { return reason_; }  // as received
  Framing framing() const { return framing_; }
  bool keep_alive() const { return keep_alive_ && framing_error_.empty(); }
  const std::string &error() const { return error_; }                  // when failed()
  const std::string &framing_error() const { return framing_error_; }  // when done()

 private:
  enum class State {
    StatusLine,
    Fields,
    SkipFields,  // the rest of an interim head whose fields were malformed
    Length,
    ChunkSize,
    ChunkData,
    ChunkCr,
    ChunkLf,
    Trailer,
    UntilClose,
    Done,
    Failed
  };
  size_t feed_step(const char *p, size_t n);
  size_t feed_lines(const char *p, size_t n);
  size_t feed_body(const char *p, size_t n);
  size_t feed_chunk_end(const char *p, size_t n);
  void on_line(std::string_view line);
  void on_status_line(std::string_view line);
  void on_field_line(std::string_view line);
  void on_head_end();
  void on_trailer_line(std::string_view line);
  void take_field(bool framing_fields);
  void start_body();
  Framing decide_framing();
  void on_chunk_size_line(std::string_view line);
  bool check_prefix(const char *p, size_t n);
  bool line_too_long(size_t extra);
  void fail(std::string why);
  void framing_fault(std::string why);

  State state_ = State::StatusLine;
  std::string *body_;
  std::string partial_;    // a line that began in an earlier piece
  std::string field_;      // the last field line, held until the next shows it is not folded
  size_t head_bytes_ = 0;  // of the current head (or trailer section)
  uint64_t remaining_ = 0;
  long status_ = 0;
  bool interim_ = false;
  int minor_ = 1;
  std::string reason_;
  // What the fields of the current head said.
  std::string length_text_;
  uint64_t length_ = 0;
  TransferCoding coding_;
  bool close_ = false, keep_alive_token_ = false;
  Framing framing_ = Framing::None;
  bool keep_alive_ = true;
  bool started_ = false;
  std::string error_;
  std::string framing_error_;
};

}  // namespace kmp::core::http
