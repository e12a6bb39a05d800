#pragma once

// libcurl transfers that a stop token ends at once. Every libcurl client of
// the agent runs its transfers here: the easy handle sits on a multi handle
// of its own, whose wait a raised token wakes (curl_multi_wakeup), so a
// request to a peer that accepts and never answers ends as soon as its
// owner stops, not at its time-out. The multi handle keeps the connection
// cache: a Handle reused for the next request keeps its connection.
//
// A Handle serves one thread at a time; only the stop token is raised from
// elsewhere.

#include <curl/curl.h>

#include <chrono>
#include <stop_token>

namespace platform::curl {

using Clock = std::chrono::steady_clock;

// curl_global_init, once per process; every Handle calls it.
void GlobalInit();

// Why Run came back.
enum class Progress {
  kDone,      // the transfer ended; Result() tells how
  kReady,     // the caller's condition holds
  kStopped,   // the stop token was raised
  kDeadline,  // the deadline passed
};

class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // False when libcurl could not make the handles.
  explicit operator bool() const { return easy_ != nullptr && multi_ != nullptr; }
  CURL* Easy() const { return easy_; }

  // Begins the transfer set up on Easy().
  void Start();
  // Drives the begun transfer until it ends, ready() holds after a step,
  // the deadline passes or stop is raised, whichever comes first. Callbacks
  // of the transfer run inside, on the caller's thread.
  template <class Ready>
  Progress Run(const std::stop_token& stop, Clock::time_point deadline, Ready&& ready);
  Progress Run(const std::stop_token& stop, Clock::time_point deadline = Clock::time_point::max()) {
    return Run(stop, deadline, [] { return false; });
  }
  // Takes the transfer off the multi handle; one that has not ended loses
  // its connection. Options set on Easy() stay.
  void Detach();

  bool Started() const { return attached_; }
  // The code the ended transfer gave; CURLE_FAILED_INIT when a multi call
  // failed (MultiError() names it). CURLE_OK before the end.
  CURLcode Result() const { return result_; }
  const char* MultiError() const { return multi_error_; }

  // curl_easy_perform that stop ends: begins, runs to the end and detaches.
  // CURLE_ABORTED_BY_CALLBACK when stop ended it, CURLE_OPERATION_TIMEDOUT
  // when the deadline did.
  CURLcode Perform(const std::stop_token& stop, Clock::time_point deadline = Clock::time_point::max());

 private:
  // One curl_multi_perform; true when the transfer ended.
  bool Step();
  // Waits for the network, a wake-up or the deadline (at most a second, so
  // libcurl's own timers run).
  void Wait(Clock::time_point deadline);

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool attached_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  const char* multi_error_ = nullptr;
};

template <class Ready>
Progress Handle::Run(const std::stop_token& stop, Clock::time_point deadline, Ready&& ready) {
  if (!attached_ || done_) return Progress::kDone;
  // A token raised before this line runs the wake-up at once: the first
  // wait then returns at once too.
  std::stop_callback wake(stop, [m = multi_] { curl_multi_wakeup(m); });
  for (;;) {
    if (stop.stop_requested()) return Progress::kStopped;
    if (Step()) return Progress::kDone;
    if (ready()) return Progress::kReady;
    if (Clock::now() >= deadline) return Progress::kDeadline;
    Wait(deadline);
  }
}

}  // namespace platform::curl
