/*
 * Performs one GET on a fresh curl handle that a ContextFunction has been installed on, and
 * returns the curl code, HTTP status, body and error text. A failed Install is reported as
 * CURLE_FAILED_INIT and no request is sent.
 */
#pragma once

// One HTTPS GET through libcurl with a context function, for tests against
// `openssl s_server -www`.

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/tls/curltls/curltls.h"

namespace platform::tls::curltls::testing {

struct Transfer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string message;  // libcurl's error text
};

inline Transfer Get(const std::string& url, const ContextFunction& f) {
  static std::once_flag once;
  // Global setup runs once even when several threads make their first call together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Transfer t;
  CURL* h = curl_easy_init();
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  // Keeps libcurl from using signals for timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The unary plus turns the lambda into a plain function pointer, as a variadic call needs.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.body);
  if (auto st = f.Install(h); !st) {
    t.code = CURLE_FAILED_INIT;
    t.message = st.error().Text();
  } else {
    t.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
    t.message = err;
  }
  curl_easy_cleanup(h);
  return t;
}

}  // namespace platform::tls::curltls::testing
