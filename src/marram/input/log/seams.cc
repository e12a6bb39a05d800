/*
 * Holds the replaceable parts of the log input in one process-wide record and supplies the default
 * harvester. Setters write to the record and the matching getters hand out references into it, so
 * whoever starts a harvester gets either the default or what a test put there. The default builds
 * a log harvester and wraps it in an adapter that forwards to it. The container runtime's kind is
 * kept apart under its own mutex, as it may change while others read it.
 */
#include "marram/input/log/seams.h"

#include <mutex>

namespace marram::input::log {

namespace {
// The log harvester behind the input's view of it.
class Adapted final : public LogHarvester {
 public:
  explicit Adapted(std::shared_ptr<log::Harvester> h) : h_(std::move(h)) {}
  keelson::common::UUID ID() const override { return h_->ID(); }
  base::Status Run() override { return h_->Run(); }
  void Stop() override { h_->Stop(); }
  bool Pooled() const override { return h_->Pooled(); }
  void RequestStop() override { h_->RequestStop(); }
  base::Status Setup() override { return h_->Setup(); }
  void SendStateUpdate() override { h_->SendStateUpdate(); }
  void SetTerminateCallback(std::function<void()> f) override { h_->SetOnTerminate(std::move(f)); }
  void SetErrorCallback(std::function<void(const std::string&)> f) override { h_->SetCallbackErr(std::move(f)); }
  void SetMeta(keelson::common::MapStr meta) override { h_->SetMeta(std::move(meta)); }
  void SetStopOutlet(std::shared_ptr<channel::Outleter> outlet) override { h_->SetStopOutlet(std::move(outlet)); }

 private:
  // Shared ownership keeps the wrapped harvester alive as long as the adapter exists.
  std::shared_ptr<log::Harvester> h_;
};

base::Result<std::shared_ptr<LogHarvester>> Default(const std::string& task_id, const config& cfg, file::State state,
                                                    file::States* states, PublishState publish, OutletFactory outlet) {
  auto h = log::NewHarvester(task_id, cfg, std::move(state), states, std::move(publish), std::move(outlet));
  // A construction error is passed on unchanged, and no adapter is made for it.
  if (!h) return base::Unexpected(h.error());
  return std::shared_ptr<LogHarvester>(std::make_shared<Adapted>(std::move(*h)));
}

struct Installed {
  // The harvester factory starts out usable, while the two autodiscover functions are empty until
  // they are installed. Calling an empty std::function throws, so a caller has to test them first.
  HarvesterFactory harvester = Default;
  AutodiscoverFactory autodiscover;
  AutodiscoverCheck autodiscover_check;
};
Installed& Get() {
  // Created at the first call, so a setter that runs during another file's static initialisation
  // already finds a complete record.
  static Installed i;
  return i;
}
std::mutex cri_mu;
std::string cri_kind;
}  // namespace

void SetHarvesterFactory(HarvesterFactory f) { Get().harvester = f ? std::move(f) : HarvesterFactory(Default); }
// The reference points into the shared record, so a later SetHarvesterFactory changes the function
// behind it.
const HarvesterFactory& HarvesterMaker() { return Get().harvester; }
void SetAutodiscoverFactory(AutodiscoverFactory f) { Get().autodiscover = std::move(f); }
const AutodiscoverFactory& NewAutodiscover() { return Get().autodiscover; }
void SetAutodiscoverCheck(AutodiscoverCheck f) { Get().autodiscover_check = std::move(f); }
const AutodiscoverCheck& CheckAutodiscover() { return Get().autodiscover_check; }

std::string CriKind() {
  // The copy for the caller is made while the lock is held, because a string must not be read
  // during an assignment to it.
  std::lock_guard lock(cri_mu);
  return cri_kind;
}
void SetCriKind(std::string kind) {
  std::lock_guard lock(cri_mu);
  cri_kind = std::move(kind);
}

}  // namespace marram::input::log
