#include "core/http_client.hpp"

#include <mutex>

namespace kmp::core {

namespace {

size_t discard(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

}  // namespace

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
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard));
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
  return result;
}

}  // namespace kmp::core
