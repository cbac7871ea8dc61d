#include "core/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kmp::core {

namespace {

constexpr size_t kRefusalTextMax = 500;

}  // namespace

// The status line "HTTP/1.1 404 Not Found" gives the reason; only an answer outside 2xx keeps its
// body, so the answers of a good run cost nothing.
size_t HttpClient::on_header(char *data, size_t size, size_t nmemb, void *self) {
  size_t n = size * nmemb;
  auto *client = static_cast<HttpClient *>(self);
  if (n > 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t code = line.find(' ');
    size_t text = code == std::string::npos ? code : line.find(' ', code + 1);
    client->reason_ = text == std::string::npos ? std::string() : line.substr(text + 1);
    long status = code == std::string::npos ? 0 : std::strtol(line.c_str() + code + 1, nullptr, 10);
    client->keep_body_ = !status_2xx(status);
    client->refusal_text_.clear();
  }
  return n;
}

size_t HttpClient::on_body(char *data, size_t size, size_t nmemb, void *self) {
  size_t n = size * nmemb;
  auto *client = static_cast<HttpClient *>(self);
  if (client->keep_body_ && client->refusal_text_.size() < kRefusalTextMax)
    client->refusal_text_.append(data, std::min(n, kRefusalTextMax - client->refusal_text_.size()));
  return n;
}

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HttpClient::set_up(std::string &error) {
  easy_.reset(curl_easy_init());
  if (!easy_) {
    error = "could not create an HTTP handle";
    return false;
  }
  // An empty "Expect:" stops curl from waiting for 100-continue on bodies above 1 KiB.
  curl_slist *list = curl_slist_append(nullptr, "Expect:");
  if (!list) {
    easy_.reset();
    error = "out of memory";
    return false;
  }
  headers_.reset(list);
  CURL *c = easy_.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](auto result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L));
  set(curl_easy_setopt(c, CURLOPT_POST, 1L));
  set(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get()));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpClient::on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, this));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpClient::on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_));
#if LIBCURL_VERSION_NUM >= 0x075500
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
#else
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS)));
#endif
  if (rc != CURLE_OK) {
    error = curl_easy_strerror(rc);
    easy_.reset();
    return false;
  }
  return true;
}

PostResult HttpClient::post_form(const std::string &url, const std::string &body,
                                 long connect_timeout_ms, long timeout_ms) {
  PostResult result;
  if (!easy_ && !set_up(result.error)) return result;
  CURL *c = easy_.get();
  errbuf_[0] = '\0';
  reason_.clear();
  refusal_text_.clear();
  keep_body_ = false;
  CURLcode rc = curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  if (rc == CURLE_OK)
    rc = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
  if (rc == CURLE_OK) rc = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (rc == CURLE_OK) rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    result.error = curl_easy_strerror(rc);
    if (errbuf_[0] && result.error != errbuf_) {
      result.error += " (";
      result.error += errbuf_;
      result.error += ")";
    }
    return result;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  result.ok = true;
  result.reason = reason_;
  if (!status_2xx(result.status)) {
    std::string text = refusal_text_;
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
    if (!text.empty()) result.reason += (result.reason.empty() ? "" : ": ") + text;
  }
  return result;
}

}  // namespace kmp::core
