#pragma once

// The Kafka client: one message per event on an asynchronous producer of
// the client library; a batch is finished when every message of it was
// reported, acknowledged whole or with its failed events handed back.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "keelson/common/backoff/backoff.h"
#include "keelson/common/fmtstr/fmtstr.h"
#include "keelson/outputs/codec/codec.h"
#include "keelson/outputs/kafka/config.h"
#include "keelson/outputs/kafka/message.h"
#include "keelson/outputs/observer.h"
#include "keelson/outputs/outil/selector.h"
#include "keelson/outputs/outputs.h"
#include "keelson/testing/driver.h"

namespace keelson::outputs::kafka {

// "circuit breaker is open": the producer refusing its input; the library
// has no such error, so only an injected report carries it.
const base::Error& ErrBreakerOpen();
// "kafka client is closed": the error of events a closing client hands back.
const base::Error& ErrClientClosed();

// The result of one message as the reports see it.
struct report {
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  bool breaker = false;
};

// The clock, the pauses and a seam for reports, replaceable in tests.
struct clientOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits d unless the token is raised first (the rate limit, the breaker).
  common::backoff::Sleeper sleep = common::backoff::SleepFor;
  // May change a report before it is handled.
  std::function<void(const message&, report&)> onReport;
};

class client;

// One batch: its messages, those not yet reported, and what failed. It
// lives until its last message is reported.
struct msgRef {
  std::shared_ptr<Observer> observer;
  publisher::Batch* batch = nullptr;
  // One slot per event of the batch, in order; a produced message is the
  // library's opaque reference until its report.
  std::vector<message> msgs;
  // Released by the call that finishes the batch.
  std::shared_ptr<msgRef> self;
  std::atomic<std::int32_t> count{0};
  std::int32_t total = 0;
  std::atomic<std::int64_t> dropped{0};
  std::mutex mu;  // failed and err
  std::vector<publisher::Event> failed;
  std::optional<base::Error> err;

  // Corrupt and too large messages are dropped, everything else retried
  // (a copy of its event, with the topic in its metadata). Gives the
  // batch's first kept error when the message is retried. The message and
  // the batch may be gone when it returns.
  std::optional<base::Error> fail(message& msg, const report& r);
  std::optional<base::Error> failWith(publisher::Event ev, const base::Error& e);
  // The call that reports the last message finishes the batch.
  void dec();
};

class client final : public NetworkClient, public testing::Testable {
 public:
  struct Params {
    std::shared_ptr<Observer> observer;
    std::vector<std::string> hosts;
    std::string index;
    std::optional<common::fmtstr::EventFormatString> key;
    outil::Selector topic;
    std::vector<header> headers;
    std::shared_ptr<codec::Codec> codec;
    producerConfig config;
    std::string messageKey;
    int rateLimit = 0;
    std::string hostname;
    std::string ip;
    clientOptions options;
  };
  explicit client(Params p);
  ~client() override;

  base::Status Connect() override;
  // Purges what is queued and in flight (handed back for retry), waits for
  // every report, and joins the producer's thread; the last call.
  base::Status Close() override;
  base::Status Publish(publisher::Batch& batch) override;
  std::string String() const override;
  // Dials every broker within the connect time-out ("dial up").
  void Test(testing::Driver& d) override;

  // Fills msg for the event (its event, topic, partition, time stamp and
  // key) and gives the value: the raw line inside the event, or the codec's
  // encoding, valid until the next call. The event is not changed.
  base::Result<std::string_view> getEventMessage(const publisher::Event& event, message& msg) const;
  // A line of the client library as its log hook gets it, for the current
  // producer (tests).
  void libraryLog(int level, std::string_view fac, std::string_view buf);

  struct producer;

 private:
  struct callbacks;
  void closeProducer(std::shared_ptr<producer> p);
  void handleReport(producer& prod, message& msg, report r);
  void closeRest(msgRef& ref, std::span<publisher::Event> rest);

  Params p_;
  std::vector<std::pair<std::string, std::string>> recordHeaders_;
  std::stop_source done_;
  std::mutex mu_;  // Connect and Close
  std::shared_ptr<producer> producer_;
};

}  // namespace keelson::outputs::kafka
