/*
 * Keeps the process-wide tables of input constructors and settings checks, and builds and runs one
 * input per task. RunnerFactory::Create checks the section, then sets up metrics, registrar,
 * acknowledgement handler and outlets, and hands them to a Runner, which holds them until it
 * releases them. The Runner scans on its own thread until its done channel closes; stopping joins
 * that thread, waits for events in flight and then releases. The tables have no lock, so
 * registering has to be over before other threads look types up.
 */
#include "marram/input/input.h"

#include <mutex>

#include "base/format.h"
#include "keelson/monitoring/namespace.h"
#include "keelson/monitoring/vars.h"
#include "keelson/logp/task.h"
#include "keelson/plugin/plugin.h"
#include "marram/util/recover.h"
#include "platform/thread.h"

namespace marram::input {

namespace chan = keelson::common::chan;
namespace factory = keelson::factory;
namespace logp = keelson::logp;
namespace monitoring = keelson::monitoring;

namespace {

// A function-local static is built on first use, so code in other files can register from static
// initialisers in whatever order they run. std::less<> lets a string_view be looked up without
// building a string.
std::map<std::string, Constructor, std::less<>>& Registry() {
  static std::map<std::string, Constructor, std::less<>> registry;
  return registry;
}

std::map<std::string, SettingsCheck, std::less<>>& Checks() {
  static std::map<std::string, SettingsCheck, std::less<>> checks;
  return checks;
}

// The types of the running inputs, reported as "inputFunc" in "state".
monitoring::UniqueList& InputList() {
  // The initialiser runs once, so the variable is registered a single time. The reporting function
  // holds its own shared pointer to the list.
  static const std::shared_ptr<monitoring::UniqueList> list = [] {
    auto l = monitoring::NewUniqueList();
    monitoring::NewFunc(
        monitoring::GetNamespace("state").GetRegistry().get(), "inputFunc",
        [l](monitoring::Mode mode, monitoring::Visitor& v) { l->Report(mode, v); }, {monitoring::Report});
    return l;
  }();
  return *list;
}

}  // namespace

base::Status Register(std::string_view name, Constructor constructor) {
  logp::Info("Registering input factory");
  if (name.empty()) return base::Unexpected(std::string("Error registering input: name cannot be empty"));
  if (!constructor) {
    return base::Unexpected(base::Sprintf("Error registering input '%v': factory cannot be empty", name));
  }
  if (Registry().contains(name)) {
    return base::Unexpected(base::Sprintf("Error registering input '%v': already registered", name));
  }
  Registry().emplace(std::string(name), std::move(constructor));
  logp::Info("Successfully registered input");
  return {};
}

// Gives null for an unknown type. The pointer stays valid while more types are registered, since
// map nodes do not move and nothing here erases them.
const Constructor* GetFactory(std::string_view name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : &it->second;
}

base::Status RegisterSettingsCheck(std::string_view name, SettingsCheck check) {
  if (name.empty() || !check) {
    return base::Unexpected(base::Sprintf("Error registering the settings check of input '%v'", name));
  }
  // emplace leaves an existing entry alone and returns false, so the first check registered for a
  // type stays in force.
  if (!Checks().emplace(std::string(name), std::move(check)).second) {
    return base::Unexpected(
        base::Sprintf("Error registering the settings check of input '%v': already registered", name));
  }
  return {};
}

base::Status CheckSettings(const keelson::common::Config& cfg, CheckDepth depth) {
  // The runner's own settings, then the type's, then what its outlets
  // would refuse, in the order a start meets them.
  InputConfig runner;
  // Without a config the defaults stay, so the type is "log" and its check is the one that runs.
  if (cfg) {
    if (auto st = cfg.Unpack(&runner); !st) return base::Unexpected(st.error());
  }
  // A type without a constructor is not refused here: in Create, "type: x" passes this step and
  // fails later in MakeInput.
  if (auto it = Checks().find(runner.Type); it != Checks().end()) {
    if (auto st = it->second(cfg, depth); !st) return st;
  }
  return channel::CheckOutletSettings(cfg, depth == CheckDepth::kBuild);
}

base::Status CheckType(std::string_view type) {
  if (GetFactory(type) == nullptr) {
    return base::Unexpected(base::Sprintf("Error creating input. No such input type exist: '%v'", type));
  }
  return {};
}

void RegisterPluginLoader() {
  keelson::plugin::MustRegisterLoader("marram.input", [](const std::any& p) -> base::Status {
    // The pointer form of any_cast gives null for a different type instead of throwing.
    const auto* plugin = std::any_cast<InputPlugin>(&p);
    if (plugin == nullptr) return base::Unexpected(std::string("plugin does not match marram input plugin type"));
    // A record without a factory is accepted and registers nothing.
    if (!plugin->factory) return {};
    return Register(plugin->name, plugin->factory);
  });
}

std::shared_ptr<monitoring::Registry> InputRegistries() {
  static const std::shared_ptr<monitoring::Registry> regs =
      monitoring::GetNamespace("state").GetRegistry()->GetOrNewRegistry("input");
  return regs;
}

std::shared_ptr<monitoring::Registry> InputErrsRegistry() {
  static const auto r = monitoring::Default().GetOrNewRegistry("keelson")->GetOrNewRegistry("inputErrs");
  return r;
}

// Members are initialised in the order the class declares them: id_ is copied before ctx is moved
// from, and log_ comes last and reads id_, not ctx.
Runner::Runner(channel::Connector connector, LoadContext ctx)
    : id_(ctx.TaskID), outlet_(std::move(connector)), ctx_(std::move(ctx)), log_(logp::NewLogger("inputList").With(std::string(logp::kTaskIDField), id_)) {}

base::Result<std::unique_ptr<Runner>> Runner::New(const keelson::common::Config& cfg, channel::Connector connector,
                                                  LoadContext ctx) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Runner> r(new Runner(std::move(connector), std::move(ctx)));
  if (cfg) {
    if (auto st = cfg.Unpack(&r->config_); !st) return base::Unexpected(st.error());
  }
  if (auto st = r->MakeInput(cfg); !st) {
    // The caller undoes what it made; nothing here may touch it again.
    r->released_ = true;
    return base::Unexpected(st.error());
  }
  return r;
}

// Destroying a joinable std::thread ends the process, so a started runner goes through Stop, which
// joins it. Otherwise there is no scan thread and releasing is enough.
Runner::~Runner() {
  if (released_) return;
  if (started_) {
    Stop();
  } else {
    Release();
  }
}

// Copies the registrar's states and the current done channel into the context, so both must be
// ready before the call. input_ is replaced on success alone.
base::Status Runner::MakeInput(const keelson::common::Config& cfg) {
  const Constructor* ctor = GetFactory(config_.Type);
  if (ctor == nullptr) {
    return base::Unexpected(base::Sprintf("Error creating input. No such input type exist: '%v'", config_.Type));
  }
  Context ctx{
      .TaskID = id_,
      .States = ctx_.Registrar->GetStates(),
      .Done = done_,
      .DriftDone = ctx_.DriftDone,
      .DynamicFields = ctx_.DynamicFields,
      .Meta = std::nullopt,
  };
  auto input = (*ctor)(cfg, outlet_, ctx);
  if (!input) return base::Unexpected(input.error());
  input_ = std::move(*input);
  return {};
}

void Runner::Start() {
  started_ = true;
  log_.Infof("Starting input of type: %v; ID: %s ", config_.Type, id_);
  InputList().Add(config_.Type);
  // Wait is called on the scan thread after the loop has ended, so it never overlaps a scan, and
  // joining this thread also waits for the input to finish.
  scan_ = std::thread([this] {
    platform::SetThreadName("input-scan");
    util::RunGuarded(log_, [this] { Run(); });
    util::RunGuarded(log_, [this] {
      log_.Infof("Stopping Input: %s", id_);
      input_->Wait();
    });
  });
}

void Runner::Run() {
  input_->Run();
  for (;;) {
    // Nothing is sent on done_, so a result other than a timeout means it was closed. The timer
    // starts after a scan returns: with a frequency of 10s, a scan that takes 3s puts the starts
    // 13s apart.
    const auto r = done_.Recv({}, chan::After(config_.ScanFrequency));
    if (r.status != chan::Status::kTimedOut) break;
    logp::Debug("input", "Run input ID: %s", id_);
    input_->Run();
  }
  log_.Infof("input ticker stopped ID: %s", id_);
}

bool Runner::StopAndDrain() {
  done_.Close();
  if (scan_.joinable()) scan_.join();
  // Counted after the join, when the scan thread can add no more events.
  if (ctx_.Events->Count() == 0) {
    log_.Infof("Well, the input stopped with empty pipeline.");
    return true;
  }
  log_.Infof("Shutdown input timer started. Waiting for max %v.", ctx_.DrainTimeout);
  // The full time, even when the events finish earlier.
  std::this_thread::sleep_for(ctx_.DrainTimeout);
  if (ctx_.Events->Count() == 0) {
    log_.Infof("Well, the input stopped with empty pipeline.");
    return true;
  }
  log_.Infof("Bad, the input stopped with dirty pipeline.");
  log_.Infof("Continue shutdown: Time out waiting for events being published.");
  return false;
}

// Runs once, however often Stop and the destructor ask for it. The logger is closed before the
// registrar stops, so that an acknowledgement waiting on the registrar's full channel can return.
void Runner::Release() {
  if (released_) return;
  released_ = true;
  // Reload clears started_ after taking the type off the list itself, so a failed reload does not
  // remove it twice.
  if (started_) InputList().Remove(config_.Type);
  InputRegistries()->Remove(id_);
  // From now on acknowledged states of this task are dropped.
  ctx_.RegistrarChannel->Close();
  ctx_.OutDone.Close();
  ctx_.Registrar->Stop();
}

void Runner::Stop() {
  if (released_) return;
  StopAndDrain();
  Release();
}

// Replaces the input and keeps the registrar, acknowledgement handler and metrics. Events still in
// flight after the drain end the runner for good. If the new settings or input are refused, it is
// left stopped but not released, and Stop or the destructor still has to release it.
base::Status Runner::Reload(const keelson::common::Config& cfg) {
  if (released_) return base::Unexpected(std::string("input runner already stopped"));
  if (!StopAndDrain()) {
    Release();
    return base::Unexpected(std::string("Bad, the input stopped with dirty pipeline."));
  }
  // Must come before MakeInput, which copies the states for the new input.
  ctx_.Registrar->ResetStates();
  // Uses the old type, so it has to run before Unpack overwrites config_.
  InputList().Remove(config_.Type);
  started_ = false;
  // A closed channel would end the new scan loop after its first scan, so the next input gets a
  // fresh one.
  done_ = chan::Chan<bool>(0);
  if (cfg) {
    if (auto st = cfg.Unpack(&config_); !st) return base::Unexpected(st.error());
  }
  input_.reset();
  if (auto st = MakeInput(cfg); !st) return st;
  Start();
  return {};
}

std::string Runner::String() const { return base::Sprintf("input [type=%s, ID=%s]", config_.Type, id_); }

base::Result<std::unique_ptr<factory::InputRunner>> RunnerFactory::Create(
    std::string_view task_id, std::shared_ptr<factory::Pipeline> pipeline, const keelson::common::Config& cfg,
    keelson::common::MapStrPointer dynamic_fields) {
  // Each step that needs undoing adds its own entry; fail runs them newest first, so the logger
  // closes before the registrar stops, as in Release.
  std::vector<std::function<void()>> undo;
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<factory::InputRunner>> {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    return base::Unexpected(std::move(e));
  };
  const std::string id(task_id);
  // Refused as the configuration test refuses it, before the task's
  // registrar or metrics exist.
  if (auto st = CheckSettings(cfg, CheckDepth::kSettings); !st) return fail(st.error());

  // A stale child of a task that never stopped cleanly must not block this one.
  InputRegistries()->Remove(id);
  std::shared_ptr<monitoring::Registry> reg = InputRegistries()->NewRegistry(id);
  undo.push_back([id] { InputRegistries()->Remove(id); });
  auto counter = std::make_shared<EventCounter>(*reg);
  auto finished = std::make_shared<FinishedLogger>(counter);

  // The registrar gets a plain pointer to finished, so the context further down keeps a shared
  // owner of it.
  auto made = registrars_.Create(id, finished.get());
  if (!made) {
    logp::Err("Could not init registrar: %v", made.error());
    return fail(made.error());
  }
  std::shared_ptr<registrar::Registrar> registrar = std::move(*made);
  undo.push_back([registrar] { registrar->Stop(); });

  auto registrar_logger = std::make_shared<RegistrarLogger>(registrar->Channel());
  undo.push_back([registrar_logger] { registrar_logger->Close(); });

  auto acker = std::make_shared<EventACKer>(finished, registrar_logger);
  factory::PipelineACKHandler handler;
  handler.ACKEvents = [acker](const std::vector<base::InlineAny>& data) { acker->ACKEvents(data); };
  if (auto st = pipeline->SetACKHandler(std::move(handler)); !st) {
    logp::Err("Failed to install the registry with the publisher pipeline: %v", st.error());
    return fail(st.error());
  }

  // The stored states are loaded here, so this has to precede Runner::New, whose input takes a
  // copy of them.
  if (auto st = registrar->Start(); !st) {
    return fail(base::Error(base::Sprintf("Could not start registrar: %v", st.error())));
  }

  chan::Chan<bool> out_done(0);
  // The outlets hold plain pointers to counter, which the runner keeps alive through Events.
  auto outlets = std::make_shared<channel::OutletFactory>(out_done, channel::NewClientEventer(counter.get()),
                                                          counter.get());
  channel::Connector connector = channel::ConnectTo(
      pipeline, [outlets](factory::Pipeline& p, const keelson::common::Config& c, keelson::common::MapStrPointer d,
                          channel::ACKCount acked) { return outlets->Create(p, c, std::move(d), std::move(acked)); });

  LoadContext ctx{
      .TaskID = id,
      .DriftDone = drift_done_,
      .OutDone = out_done,
      .Registrar = registrar,
      .DynamicFields = std::move(dynamic_fields),
      .Events = counter,
      .Finished = finished,
      .RegistrarChannel = registrar_logger,
      .DrainTimeout = drain_timeout_,
  };
  auto runner = Runner::New(cfg, std::move(connector), std::move(ctx));
  if (!runner) return fail(runner.error());
  return std::unique_ptr<factory::InputRunner>(std::move(*runner));
}

}  // namespace marram::input
