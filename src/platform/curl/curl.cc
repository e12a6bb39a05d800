/*
 * Runs one libcurl easy handle on a multi handle of its own. Perform chains Start, Run and Detach,
 * and Run alternates Step and Wait until something ends it. attached_ tells whether the easy
 * handle sits on the multi handle, while done_, result_ and multi_error_ hold the outcome, which
 * Start resets before each transfer.
 */
#include "platform/curl/curl.h"

#include <algorithm>
#include <mutex>

namespace platform::curl {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handle::Handle() {
  GlobalInit();
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  // One transfer at a time: the one connection it last used is kept.
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1L);
}

Handle::~Handle() {
  // libcurl wants the easy handle off the multi handle before either is cleaned up.
  Detach();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Handle::Start() {
  Detach();
  done_ = false;
  result_ = CURLE_OK;
  multi_error_ = nullptr;
  // Nothing is attached on failure, so Run returns kDone at once and Perform hands back this code.
  if (!*this) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    multi_error_ = "libcurl could not make a handle";
    return;
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    multi_error_ = curl_multi_strerror(mc);
    return;
  }
  attached_ = true;
}

void Handle::Detach() {
  if (!attached_) return;
  curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

bool Handle::Step() {
  int running = 0;
  if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    multi_error_ = curl_multi_strerror(mc);
    return true;
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  return done_;
}

void Handle::Wait(Clock::time_point deadline) {
  long long ms = 1000;
  if (deadline != Clock::time_point::max()) {
    // Rounding up avoids waking just short of the deadline: 2.3 ms left waits 3 ms, 5 s left waits
    // 1000 ms, and an instant already past waits 1 ms.
    ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ms = std::clamp<long long>(ms, 1, 1000);
  }
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr);
}

CURLcode Handle::Perform(const std::stop_token& stop, Clock::time_point deadline) {
  Start();
  const Progress p = Run(stop, deadline);
  Detach();
  if (p == Progress::kStopped) return CURLE_ABORTED_BY_CALLBACK;
  if (p == Progress::kDeadline) return CURLE_OPERATION_TIMEDOUT;
  return result_;
}

}  // namespace platform::curl
