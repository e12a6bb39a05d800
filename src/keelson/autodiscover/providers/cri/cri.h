#pragma once

// The container-runtime autodiscover provider (type "docker", named "cri"):
// the polling watcher's new containers become start events carrying their
// log-file configuration and metadata; a vanished container's stop event
// follows cleanup_timeout later, unless its key is reported again first.
//
// Threads: the watcher's (Start's caller for the first pass, then its
// polling thread) publishes start events; one timer thread ("cri-stops")
// publishes the delayed stop events. Stop stops the watcher, cancels the
// pending stops and joins the timer thread.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "keelson/autodiscover/registry.h"
#include "keelson/common/cri/watcher.h"
#include "keelson/conditions/conditions.h"
#include "vine/config.h"

namespace keelson::autodiscover::providers::cri {

inline constexpr std::string_view kType = "docker";

struct Config {
  std::chrono::nanoseconds FetchPeriod = std::chrono::seconds(5);
  std::chrono::nanoseconds SyncTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds CleanupTimeout = std::chrono::seconds(60);
  bool Dedot = true;
  std::map<std::string, std::string> LabelSelector;
  std::shared_ptr<conditions::Config> LabelCondition;
  std::shared_ptr<conditions::Config> PodLabelCondition;
  std::shared_ptr<conditions::Config> EnvCondition;
  vine::ConfigPtr Template;
  std::vector<std::string> MetaEnv;
  std::vector<std::string> MetaLabel;
  std::vector<std::string> MetaContainer;

  static constexpr auto Fields() {
    return std::tuple{
        base::Field("FetchPeriod", &Config::FetchPeriod).Config("fetch_period"),
        base::Field("SyncTimeout", &Config::SyncTimeout).Config("sync_timeout"),
        base::Field("CleanupTimeout", &Config::CleanupTimeout).Config("cleanup_timeout"),
        base::Field("Dedot", &Config::Dedot).Config("labels_dedot"),
        base::Field("LabelSelector", &Config::LabelSelector).Config("labelSelector"),
        base::Field("LabelCondition", &Config::LabelCondition).Config("labelCondition"),
        base::Field("PodLabelCondition", &Config::PodLabelCondition).Config("podLabelCondition"),
        base::Field("EnvCondition", &Config::EnvCondition).Config("envCondition"),
        base::Field("Template", &Config::Template).Config("template"),
        base::Field("MetaEnv", &Config::MetaEnv).Config("meta_env"),
        base::Field("MetaLabel", &Config::MetaLabel).Config("meta_label"),
        base::Field("MetaContainer", &Config::MetaContainer).Config("meta_container"),
    };
  }
};

// How the watcher is made: connected to the runtime and the cluster with
// these settings, or (tests) handed over ready with make_watcher.
struct BuildOptions {
  common::cri::WatcherConnection connection;
  std::function<base::Result<std::shared_ptr<common::cri::Watcher>>(const common::cri::WatchOptions&)> make_watcher;
};

// The ProviderBuilder registered as "docker".
base::Result<std::shared_ptr<Provider>> AutodiscoverBuilder(std::shared_ptr<common::bus::Bus> bus,
                                                            const std::string& type, const common::Config& cfg,
                                                            const BuildOptions& opts = {});

// What AutodiscoverBuilder would refuse of a section before it connects
// (settings, template, conditions), with its texts.
base::Status CheckSettings(const common::Config& section);

// Files the provider and its check in the global registry, once however
// often called.
base::Status Register();

}  // namespace keelson::autodiscover::providers::cri
