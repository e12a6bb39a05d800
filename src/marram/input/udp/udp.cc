/*
 * Turns bursts of UDP datagrams into events and publishes them through an outlet. NewInput wires
 * the path: the server calls the frame callback, which builds a batch and sends it through
 * frames_, a sub-outlet of outlet_, while acknowledgements flow back into a budget shared with the
 * server. Run and Stop change the input's state under mu_.
 */
#include "marram/input/udp/udp.h"

#include <span>
#include <vector>

#include "base/arena.h"
#include "base/timefmt.h"
#include "marram/harvester/harvester.h"
#include "marram/util/data.h"

namespace marram::input::udp {

base::Result<std::unique_ptr<input::Input>> Input::NewInput(const keelson::common::Config& cfg,
                                                            channel::Connector connector, const Context& ctx) {
  std::unique_ptr<Input> in(new Input());
  // Acknowledgements give the server's budget back.
  auto unacked = std::make_shared<inputsource::Budget>();
  auto outlet = connector(cfg, ctx.DynamicFields, [unacked](int n) { unacked->Acked(n); });
  if (!outlet) return base::Unexpected(outlet.error());
  in->outlet_ = *outlet;
  in->frames_ = channel::SubOutlet(in->outlet_);
  // The outlet is open before the settings are unpacked, so a failed Unpack must still close it.
  // Clearing guard.in at the end leaves that duty to Stop.
  struct CloseOnFailure {
    Input* in;
    ~CloseOnFailure() {
      if (in) (void)in->outlet_->Close();
    }
  } guard{in.get()};

  if (auto st = cfg.Unpack(&in->config_); !st) return base::Unexpected(st.error());
  harvester::Forwarder forwarder{in->frames_};
  unacked->SetFlusher(channel::WeakFlusher(in->frames_));
  auto callback = [forwarder, unacked](std::span<const inputsource::Frame> frames) {
    // The burst's events come from the thread's value arena.
    base::ArenaScope arena;
    // Reused by each server thread from burst to burst.
    thread_local std::vector<util::Data> batch;
    batch.clear();
    // Read once per burst, so all events of a burst carry the same timestamp.
    const base::Timestamp now = base::NowUTC();
    for (const inputsource::Frame& f : frames) {
      util::Data& data = batch.emplace_back();
      data.Event.timestamp = now;
      data.Event.meta = keelson::common::MapStr{{"truncated", base::Value(f.metadata->Truncated)}};
      keelson::common::MapStr fields{{"message", base::Value(f.data)}};
      if (f.metadata->RemoteAddr) (void)fields.Put("log.source.address", base::Value(f.metadata->RemoteAddr->address));
      data.Event.fields = std::move(fields);
    }
    // Each frame's event, charged as the server reserved it.
    unacked->Handed(frames.first(forwarder.SendAll(batch)));
    // The batch is thread_local and outlives this call, so its events are dropped here while the
    // arena scope is still open.
    batch.clear();
  };
  in->server_ =
      std::make_unique<inputsource::udp::Server>(in->config_.Server, std::move(callback), std::move(unacked));
  guard.in = nullptr;
  return std::unique_ptr<input::Input>(std::move(in));
}

Input::~Input() { Stop(); }

bool Input::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::string Input::Address() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->Address() : std::string();
}

void Input::Run() {
  std::lock_guard lock(mu_);
  // stopped_ is never reset, so a Run after Stop does nothing.
  if (started_ || stopped_) return;
  keelson::logp::L().Infof("Starting UDP input");
  if (auto st = server_->Start(); !st) {
    // Not started: the runner's next Run tries again.
    keelson::logp::L().Errorf("Error running harvester: %v", st.error());
    return;
  }
  started_ = true;
}

void Input::Stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  keelson::logp::L().Infof("Stopping UDP input");
  // The sub-outlet closes first and outlet_ last, so the parent stays open until the server's Stop
  // has returned. The frame callback does not take mu_, so holding the lock here does not hold up
  // a burst.
  if (frames_) (void)frames_->Close();
  if (server_) server_->Stop();
  started_ = false;
  if (outlet_) (void)outlet_->Close();
}

base::Status RegisterInput() { return input::Register("udp", &Input::NewInput); }

}  // namespace marram::input::udp
