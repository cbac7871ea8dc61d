// Reading HTTP answers: whole, cut anywhere in two, and a byte at a time, all alike.
#include <doctest/doctest.h>

#include "core/http_answer.hpp"

#include <string>
#include <string_view>

using namespace kmp::core::http;

namespace {

struct Outcome {
  long status = 0;
  std::string reason;
  Framing framing = Framing::None;
  std::string body;
  bool keep_alive = false;
  std::string error, framing_error;
  size_t surplus = 0;

  bool operator==(const Outcome &o) const {
    return status == o.status && reason == o.reason && framing == o.framing && body == o.body &&
           keep_alive == o.keep_alive && framing_error == o.framing_error && surplus == o.surplus &&
           // What is quoted of a piece that is no answer is what had arrived of it.
           error.substr(0, error.find('\'')) == o.error.substr(0, o.error.find('\''));
  }
};

doctest::String toString(const Outcome &o) {
  std::string s = std::to_string(o.status) + " '" + o.reason + "' " + framing_name(o.framing) +
                  " body '" + printable(o.body) + "' keep-alive " + (o.keep_alive ? "1" : "0") +
                  " error '" + o.error + "' framing error '" + o.framing_error + "' surplus " +
                  std::to_string(o.surplus);
  return s.c_str();
}

// Feeds `answer` in pieces of `piece` bytes (all at once when 0), the first cut at `first`, then
// ends the connection unless the answer is complete.
Outcome parse(std::string_view answer, size_t piece, size_t first = 0) {
  Outcome o;
  AnswerParser parser(&o.body);
  size_t at = 0;
  while (at < answer.size() && !parser.done() && !parser.failed()) {
    size_t n = piece == 0 ? answer.size() - at : piece;
    if (at == 0 && first) n = first;
    n = std::min(n, answer.size() - at);
    size_t used = parser.feed(answer.data() + at, n);
    if (parser.done() && parser.framing_error().empty()) o.surplus = answer.size() - at - used;
    at += n;
  }
  if (!parser.done() && !parser.failed()) parser.end_of_stream();
  o.status = parser.status();
  o.reason = parser.reason();
  o.framing = parser.framing();
  o.keep_alive = parser.done() && parser.keep_alive();
  o.error = parser.error();
  o.framing_error = parser.framing_error();
  return o;
}

Outcome parse_checked(std::string_view answer) {
  Outcome whole = parse(answer, 0);
  CHECK(parse(answer, 1) == whole);
  const size_t step = answer.size() > 4096 ? 997 : 1;  // every cut of the short ones
  for (size_t cut = 1; cut < answer.size(); cut += step) {
    CAPTURE(cut);
    REQUIRE(parse(answer, 0, cut) == whole);
  }
  return whole;
}

constexpr Framing kNone = Framing::None, kLength = Framing::Length, kChunked = Framing::Chunked,
                  kClose = Framing::UntilClose;

struct Case {
  std::string answer;
  long status;
  Framing framing;
  std::string body;
  bool keep_alive;
  std::string framing_error;  // a part of it; empty: none
};

void check_cases(const Case *begin, const Case *end) {
  for (const Case *c = begin; c != end; ++c) {
    const std::string shown = printable(c->answer, 200);
    CAPTURE(shown);
    Outcome o = parse_checked(c->answer);
    CHECK(o.error == "");
    CHECK(o.status == c->status);
    CHECK(o.keep_alive == c->keep_alive);
    if (c->framing_error.empty()) {
      CHECK(o.framing_error == "");
      CHECK(o.framing == c->framing);
      CHECK(o.body == c->body);
    } else {
      CHECK(o.framing_error.find(c->framing_error) != std::string::npos);
      CHECK(!o.keep_alive);
    }
  }
}

}  // namespace

TEST_CASE("well-formed answers are read to their end, however they are framed") {
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, kLength, "ok", true, ""},
      {"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, kLength, "ok", true, ""},
      {"HTTP/1.1 201 Created\r\ncontent-length: 00000000000000000002\r\n\r\nok", 201, kLength, "ok",
       true, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok", 200, kLength, "ok",
       true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
       "A\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, kChunked, "hello0123456789", true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0000000000000005\r\nhello\r\n"
       "00000000000000000000\r\n\r\n",
       200, kChunked, "hello", true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2 ; x = \"y\"\r\nok\r\n0  \r\n\r\n",
       200, kChunked, "ok", true, ""},
      // Obsolete folding: a user agent reads it as one space.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
       kChunked, "ok", true, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
       kChunked, "ok", true, ""},
      // A length beside a coding: the coding frames the body; the connection is not used again.
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
       "\r\n",
       200, kChunked, "ok", false, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nup to the end", 200, kClose,
       "up to the end", false, ""},
      {"HTTP/1.1 200 OK\r\n\r\nup to the end", 200, kClose, "up to the end", false, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204, kNone, "", true, ""},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 304, kNone, "", true, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nContent-Length: 5\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
       "\r\nok",
       200, kLength, "ok", true, ""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, kLength, "ok", false, ""},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, kLength,
       "ok", true, ""},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nContent-Length: 2\r\n\r\nok", 200, kLength,
       "ok", false, ""},
      {"HTTP/1.1 200 OK\r\nX-Text: caf\xc3\xa9 \t au lait\r\nContent-Length: 0\r\n\r\n", 200,
       kLength, "", true, ""},
      {"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", 503, kLength, "", true, ""},
  };
  check_cases(std::begin(cases), std::end(cases));
}

TEST_CASE("a sound status line gives its status at once when the framing is not well-formed") {
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nok", 200, kNone, "", false,
       "malformed field line 'Content-Length : 2'"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2 3\r\n\r\nok", 200, kNone, "", false,
       "invalid or conflicting Content-Length '2 3'"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", 200, kNone, "", false,
       "invalid or conflicting Content-Length '3'"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2,\r\n\r\nok", 200, kNone, "", false, "Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", 200, kNone, "", false, "Content-Length"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 200, kNone, "", false,
       "Content-Length"},
      {"HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 0\r\n\r\n", 200, kNone, "", false,
       "malformed field line"},
      {std::string("HTTP/1.1 200 OK\r\nX-A: a\0z\r\n\r\n", 29), 200, kNone, "", false,
       "malformed field line"},
      {"HTTP/1.1 200 OK\r\nX-A: a\rz\r\n\r\n", 200, kNone, "", false, "malformed field line"},
      {"HTTP/1.1 200 OK\r\nX-A: a\x7fz\r\n\r\n", 200, kNone, "", false, "malformed field line"},
      {"HTTP/1.1 200 OK\r\nX A: 1\r\n\r\n", 200, kNone, "", false, "malformed field line"},
      {"HTTP/1.1 200 OK\r\n: 1\r\n\r\n", 200, kNone, "", false, "malformed field line"},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n", 200, kNone, "", false, "folded line before"},
      {"HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n", 200, kNone, "", false, "reason phrase"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 200, kNone, "", false,
       "invalid Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 200,
       kNone, "", false, "invalid Transfer-Encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", 200, kNone, "", false,
       "invalid Transfer-Encoding"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, kNone, "", false,
       "HTTP/1.0"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, kNone, "", false, "101"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, kNone, "", false,
       "malformed chunk-size line 'zz?'"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nok\r\n0\r\n\r\n", 200, kNone, "",
       false, "malformed chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", 200, kNone, "",
       false, "malformed chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;\x01\r\nok\r\n0\r\n\r\n", 200, kNone,
       "", false, "malformed chunk-size line"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 200, kNone, "", false,
       "a chunk is longer than its stated size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\n0\r\n\r\n", 200, kNone, "",
       false, "a chunk is longer than its stated size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer: 1\r\n\r\n", 200,
       kNone, "", false, "malformed field line"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, kNone, "", false,
       "closed in the middle of the answer's body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200, kNone, "", false,
       "closed in the middle of the answer's body"},
      {"HTTP/1.1 200 OK\r\nContent-Le", 200, kNone, "", false,
       "closed in the middle of the answer's head"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'y') + "\r\n\r\n", 200, kNone, "", false,
       "the answer's head exceeds 64 KiB"},
      // An interim answer gone wrong: the final one still counts, on a connection not kept.
      {"HTTP/1.1 100 Continue\r\nBad Field\r\nmore\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
       "\r\n",
       200, kNone, "", false, "malformed field line 'Bad Field'"},
  };
  check_cases(std::begin(cases), std::end(cases));
}

TEST_CASE("what is no HTTP answer gives no status") {
  const std::pair<std::string, std::string> cases[] = {
      {"hello world\r\n\r\n", "not an HTTP answer: 'hello world????'"},
      {std::string("\x16\x03\x01\x00\xa5", 5), "not an HTTP answer: '?????'"},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", "not an HTTP answer"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line 'HTTP/1.1 2x0 OK'"},
      {"HTTP/1.1 099 Low\r\n\r\n", "malformed status line"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"},
      {"HTTP/1.1  200 OK\r\n\r\n", "malformed status line"},
      {"HTTP/2 200\r\n\r\n", "malformed status line 'HTTP/2 200'"},
      {"HTTP/3.0 200 OK\r\n\r\n", "unsupported HTTP version 'HTTP/3.0'"},
      {"HTTP/1.1 200 OK", "closed in the middle of the answer"},
      {"HTTP/1.1 100 Continue\r\n\r\n", "closed in the middle of the answer"},
      {"HTTP/1.1 200 " + std::string(70000, 'y'), "the answer's head exceeds 64 KiB"},
  };
  for (const auto &[answer, error] : cases) {
    const std::string shown = printable(answer, 200);
    CAPTURE(shown);
    Outcome o = parse_checked(answer);
    CHECK(o.status == 0);
    CHECK(o.error.find(error) != std::string::npos);
  }
}

TEST_CASE("bytes past the end of an answer are left unread") {
  Outcome o = parse_checked("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA");
  CHECK(o.body == "ok");
  CHECK(o.surplus == 5);
  // The final status is known as soon as its line is in, before the rest of the answer.
  AnswerParser parser;
  const std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
  parser.feed(interim.data(), interim.size());
  CHECK(!parser.has_final_status());
  const std::string_view final_line = "HTTP/1.1 413 Too Large\r\n";
  parser.feed(final_line.data(), final_line.size());
  CHECK(parser.has_final_status());
  CHECK(!parser.done());
}
