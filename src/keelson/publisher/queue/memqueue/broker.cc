#include "keelson/publisher/queue/memqueue/broker.h"

#include "base/io.h"
#include "keelson/publisher/fd.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue {

using namespace internal;

namespace {

struct openState {
  explicit openState(const Core& core) : events(core.events) {}
  std::atomic<bool> isOpen{true};
  std::stop_source done;
  chan::Chan<pushRequest> events;

  bool publish(pushRequest& req) {
    if (!events) return false;
    if (done.stop_requested()) {
      events = {};
      return false;
    }
    const auto st = events.Send(std::move(req), done.get_token());
    if (st == chan::Status::kOk) return true;
    events = {};
    return false;
  }
  // 1 taken, 0 full, -1 closed.
  int tryPublish(pushRequest& req) {
    if (!events) return -1;
    if (done.stop_requested()) {
      events = {};
      return -1;
    }
    const auto st = events.TrySend(std::move(req));
    if (st == chan::Status::kOk) return 1;
    if (st == chan::Status::kWouldBlock) return 0;
    events = {};
    return -1;
  }
  bool close() {
    if (!isOpen.exchange(false)) return false;
    done.request_stop();
    return true;
  }
};

class forgetfulProducer final : public queue::Producer {
 public:
  explicit forgetfulProducer(std::shared_ptr<Core> core) : core_(std::move(core)), open_(*core_) {}
  int Cancel() override {
    open_.close();
    return 0;
  }
  bool Publish(Event&& event, std::stop_token) override {
    pushRequest req{std::move(event), 0, nullptr};
    return open_.publish(req);
  }
  bool TryPublish(Event&& event) override {
    pushRequest req{std::move(event), 0, nullptr};
    const int r = open_.tryPublish(req);
    if (r == 0) core_->logger.Debugf("Dropping event, queue is blocked (seq=%v) ", 0);
    return r == 1;
  }

 private:
  std::shared_ptr<Core> core_;
  openState open_;
};

class ackProducer final : public queue::Producer {
 public:
  ackProducer(std::shared_ptr<Core> core, ProducerConfig cfg, std::uint32_t seq)
      : core_(std::move(core)), cancel_(cfg.DropOnCancel), seq_(seq), open_(*core_) {
    state_ = std::make_shared<produceState>();
    state_->cb = std::move(cfg.ACK);
    state_->dropCB = std::move(cfg.OnDrop);
    state_->lastACK = seq - 1;
  }
  int Cancel() override {
    if (!open_.close()) return 0;
    if (!cancel_) return 0;
    chan::Chan<producerCancelResponse> resp(1);
    const auto stop = core_->done.get_token();
    if (core_->pubCancel.Send(producerCancelRequest{state_, resp}, stop) != chan::Status::kOk) return 0;
    auto r = resp.Recv(stop);
    return r ? r.value->removed : 0;
  }
  bool Publish(Event&& event, std::stop_token) override {
    pushRequest req{std::move(event), seq_, state_};
    if (!open_.publish(req)) return false;
    ++seq_;
    return true;
  }
  bool TryPublish(Event&& event) override {
    pushRequest req{std::move(event), seq_, state_};
    const int r = open_.tryPublish(req);
    if (r == 1) {
      ++seq_;
      return true;
    }
    if (r == 0) core_->logger.Debugf("Dropping event, queue is blocked (seq=%v) ", seq_);
    return false;
  }

 private:
  std::shared_ptr<Core> core_;
  bool cancel_;
  std::uint32_t seq_;
  std::shared_ptr<produceState> state_;
  openState open_;
};

class consumer final : public queue::Consumer {
 public:
  explicit consumer(std::shared_ptr<Core> core) : core_(std::move(core)), resp_(1) {}
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Unexpected("already closed");
    done_.request_stop();
    return {};
  }
  base::Result<queue::Batch*> Get(int n) override {
    if (closed_.load()) return base::Unexpected(base::ErrEOF());
    if (core_->requests.Send(getRequest{n, resp_}, done_.get_token()) != chan::Status::kOk) {
      return base::Unexpected(base::ErrEOF());
    }
    // Taken: the loop answers at once.
    auto r = resp_.Recv(core_->done.get_token());
    if (!r) return base::Unexpected(base::ErrEOF());
    return r.value->ack;
  }

 private:
  std::shared_ptr<Core> core_;
  chan::Chan<getResponse> resp_;
  std::stop_source done_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Broker::Broker(const logp::Logger* logger, const Settings& s)
    : core_(std::make_shared<Core>(s.PushRequestSize)), bufSize_(s.Events), waitOnClose_(s.WaitOnClose) {
  core_->logger = logger ? *logger : logp::NewLogger("memqueue");
  core_->eventer = s.eventer;
  int m = s.FlushMinEvents;
  auto timeout = s.FlushTimeout;
  if (m < 1) m = 1;
  if (m > 1 && timeout <= std::chrono::nanoseconds::zero()) {
    m = 1;
    timeout = std::chrono::nanoseconds::zero();
  }
  if (m > s.Events) m = s.Events;
  minEvents_ = m;
  buffering_ = m >= 2;
  if (buffering_) {
    loop_ = std::make_unique<bufferingEventLoop>(core_, s.TaskID, s.Events, m, timeout);
  } else {
    loop_ = std::make_unique<directEventLoop>(core_, s.Events);
  }
  ack_ = std::make_unique<ackLoop>(core_, loop_.get());
}

void Broker::start() {
  loopThread_ = std::thread([this] { loop_->run(); });
  ackThread_ = std::thread([this] { ack_->run(); });
  if (buffering_) {
    auto* loop = static_cast<bufferingEventLoop*>(loop_.get());
    gaugeThread_ = std::thread([this, loop] { loop->collectMetrics(core_->done.get_token(), std::chrono::seconds(10)); });
  }
}

void Broker::join() {
  if (loopThread_.joinable()) loopThread_.join();
  if (ackThread_.joinable()) ackThread_.join();
  if (gaugeThread_.joinable()) gaugeThread_.join();
}

Broker::~Broker() {
  (void)Close();
  join();
}

base::Status Broker::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return {};
  closed_ = true;
  core_->done.request_stop();
  if (waitOnClose_) join();
  core_->events.Close();
  core_->requests.Close();
  // Push requests still in the channel never reach the loop: close the files
  // they carry, every one of them.
  while (auto req = core_->events.TryRecv()) CloseEventFile(req.value->event.content, core_->logger);
  return {};
}

std::unique_ptr<queue::Consumer> Broker::Consumer() { return std::make_unique<consumer>(core_); }

std::unique_ptr<queue::Producer> Broker::Producer(ProducerConfig cfg) {
  if (!cfg.ACK) return std::make_unique<forgetfulProducer>(core_);
  return std::make_unique<ackProducer>(core_, std::move(cfg), 1);
}

std::unique_ptr<queue::Producer> Broker::ProducerStartingAt(ProducerConfig cfg, std::uint32_t seq) {
  return std::make_unique<ackProducer>(core_, std::move(cfg), seq);
}

std::shared_ptr<Broker> NewBroker(const logp::Logger* logger, const Settings& s) {
  auto b = std::make_shared<Broker>(logger, s);
  b->start();
  return b;
}

base::Result<std::shared_ptr<Broker>> Create(Eventer* eventer, const logp::Logger* logger, const Config& cfg,
                                             std::string taskID) {
  if (auto st = CheckConfig(cfg); !st) return base::Unexpected(st.error());
  Settings s;
  s.TaskID = std::move(taskID);
  s.eventer = eventer;
  s.Events = cfg.Events;
  s.FlushMinEvents = cfg.FlushMinEvents;
  s.FlushTimeout = cfg.FlushTimeout;
  s.PushRequestSize = cfg.PushRequestSize;
  s.WaitOnClose = true;
  return NewBroker(logger ? logger : &logp::L(), s);
}

}  // namespace keelson::publisher::queue::memqueue
