#include "keelson/logp/logp.h"
#include "keelson/monitoring/report/log/log.h"
#include "keelson/monitoring/snapshot.h"
#include "marram/management/management.h"
#include "platform/procfs/procfs.h"

namespace marram::management {

namespace monitoring = keelson::monitoring;

namespace {

std::shared_ptr<monitoring::Registry> TaskRegistry(std::string_view group, const std::string& task_id) {
  auto k = monitoring::Default().GetRegistry("keelson");
  if (!k) return nullptr;
  auto g = k->GetRegistry(group);
  if (!g) return nullptr;
  return g->GetRegistry(task_id);
}

// The member errors.errMessage of a Reported visit, which takes the texts.
std::string DrainErrors(std::string_view group, const std::string& task_id) {
  auto r = TaskRegistry(group, task_id);
  if (!r) return {};
  auto kv = monitoring::report::log::ToKeyValuePairs(monitoring::CollectFlatSnapshot(r.get(), monitoring::Mode::Reported, false));
  auto v = kv.GetValue("errors.errMessage");
  if (!v || !v->IsString()) return {};
  return std::string(v->AsString());
}

const base::Value* Member(const base::Value& map, std::string_view key) {
  const base::ValueMap* m = map.IfMap();
  if (m == nullptr) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

}  // namespace

std::vector<TaskMetrics> MetricsReader::GetTaskMetrics(const std::vector<std::string>& task_ids) {
  std::vector<TaskMetrics> out;
  out.reserve(task_ids.size());
  for (const std::string& id : task_ids) {
    TaskMetrics m;
    m.TaskID = id;
    if (auto r = TaskRegistry("output", id)) {
      auto kv = monitoring::report::log::ToKeyValuePairs(monitoring::CollectFlatSnapshot(r.get(), monitoring::Mode::Full, false));
      auto v = kv.GetValue("write.bytes");
      std::optional<std::uint64_t> cur;
      if (v && v->IfInt() && *v->IfInt() >= 0) cur = static_cast<std::uint64_t>(*v->IfInt());
      if (v && v->IfUint()) cur = *v->IfUint();
      if (cur) {
        auto prev = write_bytes_.find(id);
        m.BytesWritten = (prev != write_bytes_.end() && prev->second <= *cur) ? *cur - prev->second : *cur;
        write_bytes_.insert_or_assign(id, *cur);
      }
    }
    m.ErrorMessage = DrainErrors("inputErrs", id) + DrainErrors("outputErrs", id);
    if (m.ErrorMessage.empty()) m.ErrorMessage = "No errors";
    out.push_back(std::move(m));
  }
  return out;
}

SystemMetric MetricsReader::GetSysMetric() const {
  SystemMetric s;
  auto kv = monitoring::report::log::ToKeyValuePairs(monitoring::CollectFlatSnapshot(nullptr, monitoring::Mode::Full, true));
  if (auto v = kv.GetValue("memstats"); v && v->IsMap()) {
    const base::Value* rss = Member(*v, "rss");
    s.Memory = (rss != nullptr && rss->IfInt() != nullptr) ? *rss->IfInt() : 1;
  }
  auto cpu = kv.GetValue("cpu");
  if (!cpu || !cpu->IsMap()) return s;
  const base::Value* total = Member(*cpu, "total");
  const base::Value* process = Member(*cpu, "process");
  s.Total = (total != nullptr && total->IfFloat() != nullptr) ? *total->IfFloat() : -1;
  s.Process = (process != nullptr && process->IfFloat() != nullptr) ? *process->IfFloat() : -1;
  // The registry counts in cores (as the stats endpoint shows them); the
  // server reads fractions of the whole host.
  double cores = static_cast<double>(platform::procfs::OnlineCPUs());
  if (auto n = kv.GetValue("system.cpu.cores"); n && n->IfInt() != nullptr && *n->IfInt() > 0) {
    cores = static_cast<double>(*n->IfInt());
  }
  if (s.Total >= 0) s.Total /= cores;
  if (s.Process >= 0) s.Process /= cores;
  if (s.Process > 1 || s.Process > s.Total) {
    keelson::logp::Info("get process cpu percentage: %f , total cpu percentage: %f", s.Process, s.Total);
    s.Process = -1;
  }
  return s;
}

void MetricsReader::Retain(const std::set<std::string, std::less<>>& keep) {
  std::erase_if(write_bytes_, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace marram::management
