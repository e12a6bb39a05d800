#include "keelson/publisher/fd.h"
#include "keelson/publisher/queue/memqueue/internal.h"

namespace keelson::publisher::queue::memqueue::internal {

directEventLoop::directEventLoop(std::shared_ptr<Core> core, int size) : core_(std::move(core)), buf_(size) {}

void directEventLoop::handleInsert(pushRequest& req) {
  if (req.state && req.state->cancelled) {
    dropCancelled(*core_, req);
    return;
  }
  const int left = buf_.insert(std::move(req.event), clientState{req.seq, std::move(req.state)});
  if (left == 0) pushActive_ = false;
}

void directEventLoop::handleGetRequest(getRequest& req) {
  int n = buf_.Avail();
  if (req.sz > 0 && n > req.sz) n = req.sz;
  if (n == 0) base::Panic("empty batch returned");
  int start = 0;
  auto events = buf_.reserve(n, start);
  ackChan* ack = core_->pool.get(ackSeq_++, start, n);
  ack->events = events;
  core_->schedule(ack);
  (void)req.resp.TrySend(getResponse{ack});
}

void directEventLoop::handleCancel(producerCancelRequest& req) {
  int removed = 0;
  if (req.state) {
    req.state->cancelled = true;
    removed = buf_.cancel(req.state.get());
  }
  if (req.resp) (void)req.resp.TrySend(producerCancelResponse{removed});
  if (!buf_.Full()) pushActive_ = true;
}

void directEventLoop::handleACK(int n) {
  buf_.ack(n);
  pushActive_ = true;
}

void directEventLoop::processACK(chanList& lst, int n) {
  core_->logger.Debug("handle ACKs: ", n);
  const auto st = chan::Clock::now();
  auto& clients = buf_.clients();
  const int size = buf_.Size();
  int idx = (lst.front()->start + n - 1) % size;
  int total = 0;
  for (int i = n - 1; i >= 0; --i) {
    if (idx < 0) idx = size - 1;
    clientState& c = clients[static_cast<std::size_t>(idx)];
    core_->logger.Debugf("try ack index: (idx=%v, i=%v, seq=%v)\n", idx, i, c.seq);
    if (!c.state) {
      core_->logger.Debugf("no state set");
    } else {
      reportACK(*core_, c, n, total);
    }
    --idx;
  }
  core_->logger.Debug("handle ACK took: ", chan::Clock::now() - st);
}

void directEventLoop::shutdown() {
  buf_.forEachWaiting([&](Event& e) { CloseEventFile(e.content, core_->logger); });
}

void directEventLoop::run() {
  const std::stop_token stop = core_->done.get_token();
  std::optional<pushRequest> push;
  std::optional<producerCancelRequest> cancel;
  std::optional<getRequest> get;
  std::optional<int> ack;
  maskedSelect<2> sels;
  while (!stop.stop_requested()) {
    const unsigned mask = (pushActive_ ? 1u : 0u) | (getActive() ? 2u : 0u);
    chan::Select& sel = sels.get(mask, [&](chan::Select& s, unsigned m) {
      s.Recv((m & 1u) ? core_->events : chan::Chan<pushRequest>(), push);
      s.Recv(core_->pubCancel, cancel);
      s.Recv((m & 2u) ? core_->requests : chan::Chan<getRequest>(), get);
      s.Recv(core_->acks, ack);
    });
    const auto r = sel.Wait(stop);
    if (r.index == chan::Select::kStopped) break;
    switch (r.index) {
      case 0:
        if (push) handleInsert(*push);
        push.reset();
        drainPushes();
        break;
      case 1:
        if (cancel) handleCancel(*cancel);
        cancel.reset();
        break;
      case 2:
        if (get) handleGetRequest(*get);
        get.reset();
        break;
      case 3:
        if (ack) handleACK(*ack);
        ack.reset();
        break;
    }
  }
  shutdown();
}

}  // namespace keelson::publisher::queue::memqueue::internal
