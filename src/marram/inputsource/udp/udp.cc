/*
 * Receives UDP datagrams on one thread and hands them to a callback in batches, while a budget
 * bounds what the pipeline has yet to acknowledge. Start binds the socket and launches Run, which
 * repeats receive, budget check and callback until Stop sets done_ and closes the socket. run_mu_
 * keeps Start and Stop apart; Run does not take it, so Stop can hold it while joining. The
 * callback runs on the reading thread and so must not call Stop, which would make that thread join
 * itself.
 */
#include "marram/inputsource/udp/udp.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "platform/thread.h"

namespace marram::inputsource::udp {

namespace net = platform::net;

namespace {

// Datagrams taken per receive call, and the memory their buffers may take.
constexpr std::size_t kMaxBatch = 32;
constexpr std::size_t kBatchBytes = 512 * 1024;

}  // namespace

// The time-out is not tested here: its rule, nonzero and positive, sits on the field in Fields().
base::Status Config::Validate() const {
  if (Host.empty()) return base::Unexpected(base::Error("need to specify the host using the `host:port` syntax"));
  if (MaxMessageSize.value <= 0) {
    return base::Unexpected(base::Sprintf("max_message_size must be above zero, got %d", MaxMessageSize.value));
  }
  if (ReadBuffer && ReadBuffer->value <= 0) {
    return base::Unexpected(base::Sprintf("read_buffer must be above zero when given, got %d", ReadBuffer->value));
  }
  if (MaxUnackedSize && MaxUnackedSize->value <= 0) {
    return base::Unexpected(
        base::Sprintf("max_unacked_size must be above zero when given, got %d", MaxUnackedSize->value));
  }
  return {};
}

std::int64_t Config::UnackedBudget() const {
  return MaxUnackedSize ? MaxUnackedSize->value : kDefaultMaxUnackedSize;
}

Server::Server(Config config, NetworkFunc callback, BudgetPtr budget)
    : config_(std::move(config)),
      callback_(std::move(callback)),
      unacked_(std::move(budget)),
      log_(keelson::logp::NewLogger("udp").With("address", config_.Host)),
      cut_throttle_({}, std::chrono::seconds(10)),
      drop_throttle_({}, std::chrono::seconds(10)) {
  if (unacked_) unacked_->SetLimit(config_.UnackedBudget());
}

void Server::AddMetrics(keelson::monitoring::Registry& reg) const {
  if (unacked_) unacked_->AddMetrics(reg);
}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  std::lock_guard run(run_mu_);
  if (reader_.joinable()) return base::Unexpected(base::Error("udp server already started"));
  auto conn = net::PacketConn::Listen("udp", config_.Host);
  if (!conn) return base::Unexpected(conn.error());
  // Closed again on failure, so a later Start can bind the address.
  const std::int64_t want = config_.ReadBuffer ? config_.ReadBuffer->value : kDefaultReadBuffer;
  auto got = (*conn)->SetReadBuffer(want);
  if (!got) return base::Unexpected(got.error());
  // A shortfall is a warning only when read_buffer was given; with the default it is logged at
  // debug level. Start goes on either way.
  if (*got < want && config_.ReadBuffer) {
    log_.Warnf("read_buffer is %d bytes, but the system gave the socket %d (its limit is net.core.rmem_max)", want,
               *got);
  } else {
    log_.Debugf("The socket's receive buffer holds %d bytes", *got);
  }
  conn_ = std::move(*conn);
  // Cleared before the thread exists, since an earlier Stop leaves it true and Run would then
  // return at once.
  done_.store(false);
  log_.Infof("Started listening for UDP connection");
  reader_ = std::thread([this] {
    platform::SetThreadName("udp-read");
    Run();
  });
  return {};
}

std::string Server::Address() const { return conn_ ? conn_->Address() : std::string(); }

void Server::Run() {
  const std::size_t size = static_cast<std::size_t>(config_.MaxMessageSize.value);
  // The default 10240 bytes gives 524288 / 10240 = 51, cut to 32 slots; 65536 gives 8; a size
  // above 512 KiB gives 0, raised to 1. Validate refuses the zero size that would divide by zero
  // here.
  const std::size_t slots = std::clamp<std::size_t>(kBatchBytes / size, 1, kMaxBatch);
  // One allocation for the life of the thread: each slot is reused.
  std::vector<char> storage(slots * size);
  std::vector<std::span<char>> bufs;
  for (std::size_t i = 0; i < slots; ++i) bufs.emplace_back(storage.data() + i * size, size);
  std::vector<net::PacketConn::Datagram> got(slots);
  std::vector<NetworkMetadata> mds(slots);
  std::vector<Frame> frames;
  frames.reserve(slots);

  while (!done_.load()) {
    auto n = conn_->ReadBatch(bufs, got, net::Clock::now() + config_.Timeout);
    if (!n) {
      if (net::IsTimeout(n.error())) continue;
      // Stop sets done_ before it closes the socket, so whichever error the close causes ends the
      // thread instead of being logged as a read failure.
      if (n.error().Is(net::ErrClosed()) || done_.load()) {
        log_.Infof("Connection has been closed");
        return;
      }
      if (auto suffix = cut_throttle_.Admit()) log_.Errorf("Error reading from the socket %s%s", n.error(), *suffix);
      continue;
    }
    // Checked once a batch: what one batch holds is bounded.
    if (unacked_ && !unacked_->Room()) {
      // Reading goes on while the budget is full, so these datagrams leave the socket's buffer and
      // are counted here rather than dropped by the system unseen.
      unacked_->Dropped(*n);
      if (auto suffix = drop_throttle_.Admit()) {
        log_.Warnf("Dropped %d datagrams: the events not yet acknowledged hold max_unacked_size (%d bytes)%s", *n,
                   unacked_->Limit(), *suffix);
      }
      continue;
    }
    frames.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      const auto& d = got[i];
      // Frames keep a pointer to this element, so mds is sized once and never grows. i follows the
      // slot, which runs ahead of the frame's index once an empty datagram is skipped.
      NetworkMetadata& md = mds[i];
      md.RemoteAddr = d.from;
      md.Truncated = d.Truncated();
      if (md.Truncated) {
        if (auto suffix = cut_throttle_.Admit()) {
          log_.Errorf("Error reading from the socket %s%s",
                      base::Sprintf("read udp %s: datagram of %d bytes cut to %d bytes",
                                    d.from ? d.from->String() : std::string("<unknown>"), d.length, d.n),
                      *suffix);
        }
      } else if (d.n == 0) {
        continue;  // an empty datagram is no frame
      }
      Frame& f = frames.emplace_back(Frame{std::string_view(bufs[i].data(), d.n), &md});
      if (unacked_) f.bytes = unacked_->Estimate(f.data);
    }
    // The whole batch at once: the buffers are not read into again before
    // the callback returns.
    if (!frames.empty()) callback_(frames);
  }
}

void Server::Stop() {
  std::lock_guard run(run_mu_);
  if (!reader_.joinable()) return;
  log_.Infof("Stopping UDP server");
  done_.store(true);
  // Closing wakes a read that could otherwise wait out the whole Timeout. conn_ itself is freed
  // only after the join, because Run uses it until it returns.
  conn_->Close();
  reader_.join();
  conn_.reset();
  log_.Infof("UDP server stopped");
}

}  // namespace marram::inputsource::udp
