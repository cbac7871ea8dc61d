// HTTP POST of form bodies over one reused connection.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kmp::core {

// Process-wide libcurl set-up; call once while the process is still single-threaded (module load).
void http_global_init();

struct PostResult {
  bool ok = false;
  long status = 0;    // HTTP status of the answer, 0 when there was none
  std::string error;  // what went wrong, when !ok
  std::string reason;  // the status line's reason; outside 2xx followed by the answer's text
};

inline bool status_2xx(long status) { return status >= 200 && status <= 299; }

// One libcurl easy handle, kept across posts so that its connection stays open. Not thread-safe:
// one post at a time per client.
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // POSTs `body` as application/x-www-form-urlencoded to `url`. The answer's body is discarded
  // and its status is not judged: only a failure to deliver the request and get an answer is an
  // error. Time-outs are in milliseconds.
  PostResult post_form(const std::string &url, const std::string &body, long connect_timeout_ms,
                       long timeout_ms);

 private:
  struct EasyDeleter {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
  };
  struct SlistDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
  };

  bool set_up(std::string &error);
  static size_t on_header(char *data, size_t size, size_t nmemb, void *self);
  static size_t on_body(char *data, size_t size, size_t nmemb, void *self);

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Of the answer under way: its status line's reason, and (outside 2xx only) the start of its body.
  std::string reason_;
  std::string refusal_text_;
  bool keep_body_ = false;
};

}  // namespace kmp::core
