#include "marram/cmd/cmd.h"

#include <condition_variable>
#include <mutex>

#include "dsl/resource/resource.h"
#include "hostprobe/hostprobe.h"
#include "hostprobe/providers/linux/linux.h"
#include "keelson/agentcmd/commands.h"
#include "keelson/drift/drift.h"
#include "keelson/cmd/instance/settings.h"
#include "keelson/cmd/instance/sysinfo.h"
#include "keelson/idxmgmt/idxmgmt.h"
#include "keelson/logp/logp.h"
#include "keelson/metric/system/host/host.h"
#include "keelson/monitoring/report/sorvex/sorvex.h"
#include "keelson/outputs/console/console.h"
#include "keelson/outputs/fileout/fileout.h"
#include "keelson/outputs/kafka/kafka.h"
#include "keelson/outputs/kiv/kiv.h"
#include "keelson/outputs/kro/kro.h"
#include "keelson/outputs/redis/redis.h"
#include "keelson/outputs/sorvex/sorvex.h"
#include "keelson/outputs/trevisa/trevisa.h"
#include "keelson/processors/actions/actions.h"
#include "keelson/processors/add_cloud_metadata/add_cloud_metadata.h"
#include "keelson/processors/add_docker_metadata/add_docker_metadata.h"
#include "keelson/processors/add_host_metadata/add_host_metadata.h"
#include "keelson/processors/add_observer_metadata/add_observer_metadata.h"
#include "keelson/processors/add_process_metadata/add_process_metadata.h"
#include "keelson/processors/add_locale/add_locale.h"
#include "keelson/processors/communityid/communityid.h"
#include "keelson/processors/dns/dns.h"
#include "keelson/processors/convert/convert.h"
#include "keelson/processors/decode_csv_fields/decode_csv_fields.h"
#include "keelson/processors/dissect/dissect.h"
#include "keelson/processors/dsl/dsl.h"
#include "keelson/processors/extract_array/extract_array.h"
#include "keelson/processors/processors.h"
#include "keelson/processors/script/javascript/javascript.h"
#include "keelson/processors/script/script.h"
#include "keelson/processors/timestamp/timestamp.h"
#include "keelson/publisher/pipeline/tasks.h"
#include "keelson/publisher/processing/processing.h"
#include "keelson/autodiscover/appenders/config/config.h"
#include "keelson/autodiscover/providers/jolokia/jolokia.h"
#include "keelson/publisher/queue/spool/config.h"
#include "marram/autodiscover/autodiscover.h"
#include "marram/autodiscover/builder/hints/hints.h"
#include "marram/channel/channel.h"
#include "marram/drifter/drifter.h"
#include "marram/input/container/container.h"
#include "marram/input/docker/docker.h"
#include "marram/input/log/log.h"
#include "marram/input/redis/redis.h"
#include "marram/input/syslog/input.h"
#include "marram/input/tcp/tcp.h"
#include "marram/input/udp/udp.h"
#include "marram/input/default_inputs/default_inputs.h"
#include "marram/include/include.h"
#include "marram/management/management.h"
#include "marram/cmd/generate.h"
#include "marram/fileset/registry.h"
#include "keelson/paths/paths.h"

namespace marram::cmd {

namespace {

class WaitingDrifter final : public keelson::drift::Drifter {
 public:
  base::Status Run(keelson::drift::Drift&) override {
    keelson::logp::NewLogger("drift").Infof("No collection tasks are built in yet; running until stopped");
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
    return {};
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// An input's own "processors" entries become its client's processor list.
base::Result<std::shared_ptr<keelson::factory::ProcessorList>> BuildInputProcessors(
    const std::vector<vine::ConfigPtr>& entries) {
  keelson::processors::PluginConfig sections(entries.begin(), entries.end());
  auto list = keelson::processors::New(sections);
  if (!list) return base::Unexpected(list.error());
  return keelson::publisher::processing::NewProcessorList(std::move(*list));
}

}  // namespace

keelson::drift::Creator StandInCreator() {
  return [](keelson::drift::Drift&) -> base::Result<std::shared_ptr<keelson::drift::Drifter>> {
    auto d = std::make_shared<WaitingDrifter>();
    // setup and test build the drifter without running it; only the first
    // one of a process is the process's drifter.
    if (!keelson::drift::GetDrifter()) {
      if (auto st = keelson::drift::Register(d); !st) return base::Unexpected(st.error());
    }
    return d;
  };
}

namespace {

keelson::cmd::instance::HostProbe HostFacts() {
  keelson::cmd::instance::HostProbe probe;
  probe.host = []() -> base::Result<base::Value> {
    const hostprobe::HostResult h = hostprobe::Host();
    if (h.error) return base::Unexpected(*h.error);
    return h.host->Info().ToValue();
  };
  probe.self = []() -> base::Result<base::Value> {
    auto self = hostprobe::Self();
    if (!self) return base::Unexpected(self.error());
    return hostprobe::ProcessReport(**self);
  };
  probe.report_info = &keelson::metric::system::host::ReportInfo;
  return probe;
}

}  // namespace

keelson::cmd::DriftsRootCmd& RootCmd() {
  static auto* root = [] {
    // Components that add commands (keelson::cmd::RegisterCommand), start
    // with the agent (instance::RegisterLaunchHook), open the keystore
    // (instance::SetKeystoreFactory) or build input processors
    // (channel::SetProcessorsBuilder) register here, before the tree is
    // built.
    keelson::agentcmd::Register();
    // The generators, after the modules command; their path flags default
    // to the program's directory.
    keelson::cmd::RegisterCommand(
        [](const keelson::cmd::CommandContext&) { return GenGenerateCmd(keelson::paths::Paths.Home); });
    // The list of loaded modules in the "state" namespace.
    marram::fileset::Register();
    // The monitoring reporter's factory, "sorvex"; start-up looks no
    // reporter factory up.
    keelson::monitoring::report::sorvex::Register();
    // Host and process facts: the Linux provider, and what start-up reads of
    // it (the host and own-process lines, the "host" group of /state).
    hostprobe::providers::linux::Register();
    keelson::cmd::instance::SetHostProbe(HostFacts());
    // The central management client, and the kro-token table it keeps.
    marram::management::Register();
    marram::channel::SetProcessorsBuilder(&BuildInputProcessors);
    // Queue types beside "mem", which the pipeline files itself.
    keelson::publisher::queue::spool::Register();
    // The output types built into the program register themselves once
    // their packages are linked.
    if (!keelson::outputs::console::Registered() || !keelson::outputs::fileout::Registered() ||
        !keelson::outputs::trevisa::Registered() || !keelson::outputs::redis::Registered() ||
        !keelson::outputs::kafka::Registered() || !keelson::outputs::kro::Registered() ||
        !keelson::outputs::sorvex::Registered() || !keelson::outputs::kiv::Registered()) {
      base::Panic("built-in output types are not registered");
    }
    // The processors built into the program, in the order of their table:
    // the field actions and decoders, then extract_array, decode_csv_fields
    // and add_locale.
    keelson::processors::actions::Register();
    keelson::processors::extract_array::Register();
    keelson::processors::decode_csv_fields::Register();
    keelson::processors::add_locale::Register();
    keelson::processors::convert::Register();
    keelson::processors::dissect::Register();
    keelson::processors::timestamp::Register();
    keelson::processors::communityid::Register();
    keelson::processors::dns::Register();
    // The enrichment processors; each also files its script constructor.
    keelson::processors::add_cloud_metadata::Register();
    keelson::processors::add_host_metadata::Register();
    keelson::processors::add_observer_metadata::Register();
    keelson::processors::add_process_metadata::Register();
    keelson::processors::add_docker_metadata::Register();
    // The script processor, with its scripts' modules; the agent's stop
    // ends scripts that loop.
    keelson::processors::script::Register();
    keelson::cmd::instance::RegisterStopHook(&keelson::processors::script::javascript::InterruptAll);
    // The built-in input types.
    for (auto reg : {&marram::input::log::RegisterInputs, &marram::input::syslog::RegisterInput,
                     &marram::input::tcp::RegisterInput, &marram::input::udp::RegisterInput,
                     &marram::input::redis::RegisterInput, &marram::input::docker::RegisterInput,
                     &marram::input::container::RegisterInput}) {
      if (auto st = reg(); !st) base::Panic("built-in input types are not registered: " + st.error().Text());
    }
    // The log input's autodiscover manager, the runtime kind its mapper
    // reads and the builder plug-in loader.
    marram::autodiscover::Register();
    // Autodiscover's Jolokia provider, the hints builder over the fileset
    // module registry and the config appender.
    keelson::autodiscover::providers::jolokia::Register();
    marram::autodiscover::builder::hints::Register();
    keelson::autodiscover::appenders::config::Register();
    // The pipeline language: its processor, and the release of what a
    // stopping task registered with it.
    keelson::processors::dsl::Register();
    // The collector's field definitions, under its application name.
    marram::include::Register();
    keelson::publisher::pipeline::SetTaskResourceRelease(&dsl::resource::UnRegister);
    keelson::cmd::RegisterProcessFlags();
    keelson::cmd::instance::Settings settings;
    settings.name = std::string(Name);
    settings.fields_application = std::string(marram::include::kApplication);
    settings.run_flags = {"modules"};
    // The index-management supporter is the outputs' index manager.
    settings.index_management = [](const keelson::drift::Info& info, const keelson::common::Config& cfg)
        -> base::Result<std::shared_ptr<keelson::outputs::IndexManager>> {
      auto s = keelson::idxmgmt::MakeDefaultSupport(nullptr)(nullptr, info, cfg);
      if (!s) return base::Unexpected(s.error());
      return std::shared_ptr<keelson::outputs::IndexManager>(std::move(*s));
    };
    auto* r = new keelson::cmd::DriftsRootCmd(keelson::cmd::GenRootCmdWithSettings(
        marram::drifter::NewWithPlugin(marram::input::default_inputs::Init), settings));
    r->root->AdoptPersistent("M");
    r->test_cmd->AdoptLocal("modules");
    r->setup_cmd->AdoptLocal("modules");
    return r;
  }();
  return *root;
}

}  // namespace marram::cmd
