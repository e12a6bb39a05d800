/*
 * Presents one set of host facts in two forms: a nested event map and a series of calls on a
 * monitoring visitor. Both start from a HostInfo, fill in a blank OS record when it has none, and
 * leave out the optional facts that are empty or unset.
 */
#include "keelson/metric/system/host/host.h"

#include "keelson/monitoring/vars.h"

namespace keelson::metric::system::host {

common::MapStr MapHostInfo(const hostprobe::types::HostInfo& info) {
  using base::Value;
  // Without OS data the platform, version, family and name keys are still written, with empty
  // values.
  const hostprobe::types::OSInfo os = info.OS.value_or(hostprobe::types::OSInfo{});
  common::MapStr m{
      {"host", Value(base::ValueMap{{"hostname", Value(info.Hostname)},
                                    {"architecture", Value(info.Architecture)},
                                    {"os", Value(base::ValueMap{{"platform", Value(os.Platform)},
                                                                {"version", Value(os.Version)},
                                                                {"family", Value(os.Family)},
                                                                {"name", Value(os.Name)},
                                                                {"kernel", Value(info.KernelVersion)}})}})}};
  // The dotted paths land inside the host and os maps built above, so those must exist first.
  if (!info.UniqueID.empty()) (void)m.Put("host.id", Value(info.UniqueID));
  // Only an unset value is left out; a known false is still written.
  if (info.Containerized) (void)m.Put("host.containerized", Value(*info.Containerized));
  if (!os.Codename.empty()) (void)m.Put("host.os.codename", Value(os.Codename));
  if (!os.Build.empty()) (void)m.Put("host.os.build", Value(os.Build));
  return m;
}

void ReportInfoFrom(const hostprobe::internal::registry::Registry& r, monitoring::Visitor& v) {
  v.OnRegistryStart();
  const hostprobe::HostResult h = hostprobe::Host(r);
  // An error outweighs a host delivered along with it, so partly gathered facts are not reported.
  if (!h.error && h.host != nullptr) {
    const hostprobe::types::HostInfo info = h.host->Info();
    const hostprobe::types::OSInfo os = info.OS.value_or(hostprobe::types::OSInfo{});
    monitoring::ReportString(v, "hostname", info.Hostname);
    monitoring::ReportString(v, "architecture", info.Architecture);
    // Codename and build belong to the os group and must be reported inside this callback; id and
    // containerized follow once it is closed.
    monitoring::ReportNamespace(v, "os", [&] {
      monitoring::ReportString(v, "platform", os.Platform);
      monitoring::ReportString(v, "version", os.Version);
      monitoring::ReportString(v, "family", os.Family);
      monitoring::ReportString(v, "name", os.Name);
      monitoring::ReportString(v, "kernel", info.KernelVersion);
      if (!os.Codename.empty()) monitoring::ReportString(v, "codename", os.Codename);
      if (!os.Build.empty()) monitoring::ReportString(v, "build", os.Build);
    });
    if (!info.UniqueID.empty()) monitoring::ReportString(v, "id", info.UniqueID);
    if (info.Containerized) monitoring::ReportBool(v, "containerized", *info.Containerized);
  }
  // Reached on the error path too, so the group opened above is closed in either case.
  v.OnRegistryFinished();
}

void ReportInfo(monitoring::Mode, monitoring::Visitor& v) {
  ReportInfoFrom(hostprobe::internal::registry::Default(), v);
}

}  // namespace keelson::metric::system::host
