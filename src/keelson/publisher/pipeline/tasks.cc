#include "keelson/publisher/pipeline/tasks.h"

#include "keelson/common/taskid.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "base/format.h"
#include "keelson/logp/task.h"
#include "keelson/logp/field.h"
#include "platform/thread.h"

namespace keelson::publisher::pipeline {

namespace reload = common::reload;

// ---- hashing ----

namespace {

constexpr std::uint64_t kFNVOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFNVPrime = 1099511628211ULL;

// FNV-1: multiply, then xor each byte.
class FNV1 {
 public:
  void Bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) {
      h_ *= kFNVPrime;
      h_ ^= b[i];
    }
  }
  void U64(std::uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes(b, sizeof b);
  }
  void Tag(char t) { Bytes(&t, 1); }
  void Text(std::string_view s) {
    U64(s.size());
    Bytes(s.data(), s.size());
  }
  std::uint64_t Sum() const { return h_; }

 private:
  std::uint64_t h_ = kFNVOffset;
};

}  // namespace

base::Result<std::uint64_t> HashValue(const base::Value& v) {
  FNV1 h;
  switch (v.kind()) {
    case base::Kind::kNull:
      h.Tag('n');
      break;
    case base::Kind::kBool:
      h.Tag('b');
      h.Tag(v.AsBool() ? 1 : 0);
      break;
    case base::Kind::kInt:
      h.Tag('i');
      h.U64(static_cast<std::uint64_t>(v.AsInt()));
      break;
    case base::Kind::kUint:
      // An unsigned number in the signed range is the same number as its
      // signed form: the tree may hold either.
      h.Tag(v.AsUint() <= static_cast<std::uint64_t>(INT64_MAX) ? 'i' : 'u');
      h.U64(v.AsUint());
      break;
    case base::Kind::kFloat: {
      h.Tag('f');
      double d = v.AsFloat();
      if (d == 0) d = 0;  // -0 and 0 are one value
      std::uint64_t bits;
      static_assert(sizeof bits == sizeof d);
      std::memcpy(&bits, &d, sizeof bits);
      h.U64(bits);
      break;
    }
    case base::Kind::kString:
      h.Tag('s');
      h.Text(v.AsString());
      break;
    case base::Kind::kTime:
      h.Tag('t');
      h.U64(static_cast<std::uint64_t>(v.AsTime().unix_nanos));
      break;
    case base::Kind::kList: {
      h.Tag('l');
      for (const base::Value& item : v.AsList()) {
        auto ih = HashValue(item);
        if (!ih) return ih;
        h.U64(*ih);
      }
      break;
    }
    case base::Kind::kMap: {
      // Entries combine by xor, so key order never matters.
      std::uint64_t acc = 0;
      for (const auto& [key, value] : v.AsMap()) {
        auto vh = HashValue(value);
        if (!vh) return vh;
        FNV1 entry;
        entry.Text(key);
        entry.U64(*vh);
        acc ^= entry.Sum();
      }
      h.Tag('m');
      h.U64(acc);
      break;
    }
    case base::Kind::kObject:
      return base::Unexpected(base::Sprintf("unable to hash a value of type %s", v.AsObject()->TypeName()));
  }
  return h.Sum();
}

base::Result<std::uint64_t> HashConfig(const common::Config& config, std::string_view task_id) {
  base::ValueMap m;
  if (config) {
    // A section that cannot be read hashes as what could be read of it.
    auto v = config.Tree()->Reify(common::ConfigOpts());
    if (v && v->IsMap()) {
      m = v->AsMap();
    } else if (!v) {
      for (const std::string& name : config.GetFields()) {
        auto child = config.Tree()->Child(name, -1, common::ConfigOpts());
        if (!child) continue;
        if (auto cv = (*child)->Reify(common::ConfigOpts()); cv && !cv->IsNull()) m.insert_or_assign(name, *cv);
      }
    }
  }
  if (!task_id.empty()) m.insert_or_assign("taskId", base::Value(task_id));
  return HashValue(base::Value(std::move(m)));
}

bool ValidTaskID(std::string_view id) { return common::CheckTaskID(id).has_value(); }

base::Error JoinErrors(const std::vector<base::Error>& errors) { return base::JoinErrors(errors); }

base::Result<common::Config> StartedInputSection(const common::Config& input) {
  return input ? common::NewConfigFrom(input) : base::Result<common::Config>(common::NewConfig());
}

base::Result<common::Config> StartedOutputSection(const common::Config& output) {
  return output ? common::CopyInPlace(output) : base::Result<common::Config>(common::NewConfig());
}

// ---- registries ----

namespace {

template <class T>
struct TaskRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<T>, std::less<>> entries;
};

TaskRegistry<factory::Pipeline>& Pipelines() {
  static auto* r = new TaskRegistry<factory::Pipeline>();
  return *r;
}
TaskRegistry<factory::InputRunner>& Inputs() {
  static auto* r = new TaskRegistry<factory::InputRunner>();
  return *r;
}

std::mutex release_mu;
std::function<void(std::string_view)>& ResourceRelease() {
  static auto* f = new std::function<void(std::string_view)>();
  return *f;
}

}  // namespace

void RegisterPipeline(std::string_view name, std::shared_ptr<factory::Pipeline> pipeline) {
  auto& r = Pipelines();
  std::lock_guard lock(r.mu);
  if (r.entries.contains(name)) base::Panic(base::Sprintf("Pipeline '%v' already registered", name));
  r.entries.emplace(std::string(name), std::move(pipeline));
}

std::shared_ptr<factory::Pipeline> GetPipeline(std::string_view name) {
  auto& r = Pipelines();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) base::Panic(base::Sprintf("unknown pipeline '%v'", name));
  return it->second;
}

void UnregisterPipeline(std::string_view name) {
  auto& r = Pipelines();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(name); it != r.entries.end()) r.entries.erase(it);
}

void RegisterInputRunner(std::string_view name, std::shared_ptr<factory::InputRunner> input) {
  auto& r = Inputs();
  std::lock_guard lock(r.mu);
  if (r.entries.contains(name)) base::Panic(base::Sprintf("InputRunner '%v' already registered", name));
  r.entries.emplace(std::string(name), std::move(input));
}

std::shared_ptr<factory::InputRunner> GetInputRunner(std::string_view name) {
  auto& r = Inputs();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) base::Panic(base::Sprintf("unknown input '%v'", name));
  return it->second;
}

void UnregisterInputRunner(std::string_view name) {
  auto& r = Inputs();
  std::lock_guard lock(r.mu);
  if (auto it = r.entries.find(name); it != r.entries.end()) r.entries.erase(it);
}

std::size_t LenInputRunner() {
  auto& r = Inputs();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

std::map<std::string, std::shared_ptr<factory::InputRunner>> CopyInputRunnerList() {
  auto& r = Inputs();
  std::lock_guard lock(r.mu);
  return {r.entries.begin(), r.entries.end()};
}

void SetTaskResourceRelease(std::function<void(std::string_view)> release) {
  std::lock_guard lock(release_mu);
  ResourceRelease() = std::move(release);
}

// ---- the list ----

namespace {

// The record as "%#v" shows it: sections appear as addresses, never with
// their values.
std::string DescribeRecord(const reload::ConfigWithMeta& c) {
  return base::Sprintf("reload.ConfigWithMeta{InputConfig:(*common.Config)(%v), OutputConfig:(*common.Config)(%v), "
                       "TaskID:%q, Meta:(*common.MapStrPointer)(%v)}",
                       static_cast<const void*>(c.InputConfig.Tree().get()),
                       static_cast<const void*>(c.OutputConfig.Tree().get()), c.TaskID,
                       static_cast<const void*>(&c.Meta));
}

}  // namespace

TaskRunnerList::TaskRunnerList(std::string_view name, factory::PipelineFactory pipeline_factory)
    : pipeline_factory_(std::move(pipeline_factory)), logger_(logp::NewLogger(name)) {}

TaskRunnerList::~TaskRunnerList() = default;

void TaskRunnerList::SetInputFactory(std::any factory) {
  auto* f = std::any_cast<std::shared_ptr<factory::InputFactory>>(&factory);
  if (f == nullptr || *f == nullptr) base::Panic("TaskRunnerList: the input factory must be a factory::InputFactory");
  std::lock_guard lock(mutex_);
  input_factory_ = *f;
}

std::size_t TaskRunnerList::Running() const {
  std::lock_guard lock(state_mu_);
  return running_tasks_.size();
}

void TaskRunnerList::AddError(base::Error e) {
  std::lock_guard lock(state_mu_);
  errors_.push_back(std::move(e));
}

logp::Logger TaskRunnerList::TaskLogger(std::string_view id) const {
  return logger_.With(std::string(logp::kTaskIDField), std::string(id));
}

void TaskRunnerList::Guarded(std::string_view id, const std::function<void()>& body) const {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown fault";
  }
  const std::string text = base::Sprintf("Failed due to panic. %v\n%s\n", what, logp::StackTrace());
  TaskLogger(id).Errorf("%s", text);
  std::fputs(text.c_str(), stderr);
}

base::Status TaskRunnerList::Reload(const std::vector<reload::ConfigWithMeta>& configs) {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard s(state_mu_);
    errors_.clear();
  }

  std::set<std::string, std::less<>> stop_list;
  std::map<std::string, Hashes, std::less<>> running;
  {
    std::lock_guard s(state_mu_);
    running = running_tasks_;
  }
  for (const auto& [id, h] : running) stop_list.insert(id);
  logger_.Infof("Starting reload list, current runners: %d", running.size());

  std::vector<Entry> start_list;
  std::vector<Entry> reload_list;
  // The settings each task ID of this call was first seen with.
  std::map<std::string, Hashes, std::less<>> seen;

  for (const reload::ConfigWithMeta& c : configs) {
    if (auto valid = common::CheckTaskID(c.TaskID); !valid) {
      const base::Error err = valid.error();
      TaskLogger(c.TaskID).Errorf("Refusing task: %v", err);
      AddError(err);
      continue;
    }
    auto out = HashConfig(c.OutputConfig, c.TaskID);
    if (!out) {
      TaskLogger(c.TaskID).Errorf("Unable to hash given config: %s", out.error());
      AddError(base::Error("Unable to hash given config", out.error()));
      continue;
    }
    auto in = HashConfig(c.InputConfig, c.TaskID);
    if (!in) {
      TaskLogger(c.TaskID).Errorf("Unable to hash given config: %s", in.error());
      AddError(base::Error("Unable to hash given config", in.error()));
      continue;
    }
    const Hashes h{*in, *out};

    // A task listed twice: equal settings are one task; different settings
    // keep the first entry and refuse the later one.
    if (auto it = seen.find(c.TaskID); it != seen.end()) {
      if (it->second != h) {
        auto err = base::Error(base::Sprintf("task ID %q is listed more than once with different settings", c.TaskID));
        TaskLogger(c.TaskID).Errorf("Refusing task: %v", err);
        AddError(err);
      }
      continue;
    }
    seen.emplace(c.TaskID, h);

    if (auto it = running.find(c.TaskID); it != running.end()) {
      stop_list.erase(c.TaskID);
      if (it->second != h) {
        TaskLogger(c.TaskID).Infof("hash input: %v,%v, output: %v,%v", h.input, it->second.input, h.output, it->second.output);
        TaskLogger(c.TaskID).Infof("config: %s", DescribeRecord(c));
        reload_list.push_back(Entry{c, h});
      }
      continue;
    }
    start_list.push_back(Entry{c, h});
  }

  logger_.Infof("Start list: %d, Reload list: %d, Stop list: %d", start_list.size(), reload_list.size(),
                stop_list.size());

  {
    std::vector<std::jthread> workers;
    workers.reserve(stop_list.size() + reload_list.size() + start_list.size());
    for (const std::string& id : stop_list) {
      workers.emplace_back([this, id] {
        platform::SetThreadName("task-stop");
        Guarded(id, [&] {
          TaskLogger(id).Debugf("Stopping task: %s", id);
          StopTask(id);
          TaskLogger(id).Debugf("Stopped task: %s", id);
        });
      });
    }
    for (const Entry& e : reload_list) {
      workers.emplace_back([this, &e] {
        platform::SetThreadName("task-restart");
        Guarded(e.config.TaskID, [&] {
          TaskLogger(e.config.TaskID).Debugf("Reloading all: %s", e.config.TaskID);
          StopTask(e.config.TaskID);
          StartTask(e, true);
        });
      });
    }
    for (const Entry& e : start_list) {
      workers.emplace_back([this, &e] {
        platform::SetThreadName("task-start");
        Guarded(e.config.TaskID, [&] {
          TaskLogger(e.config.TaskID).Infof("Starting task: %s", e.config.TaskID);
          StartTask(e, false);
        });
      });
    }
  }  // joins every worker

  std::vector<base::Error> errors;
  std::size_t now_running;
  {
    std::lock_guard s(state_mu_);
    errors.swap(errors_);
    now_running = running_tasks_.size();
  }
  logger_.Infof("Finished reload list, current runners: %d", now_running);
  if (errors.empty()) return {};
  return base::Unexpected(pipeline::JoinErrors(errors));
}

void TaskRunnerList::Stop() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  {
    std::lock_guard s(state_mu_);
    for (const auto& [id, h] : running_tasks_) ids.push_back(id);
  }
  if (ids.empty()) return;
  logger_.Infof("Stopping %v task ...", ids.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(ids.size());
    for (const std::string& id : ids) {
      workers.emplace_back([this, id] {
        platform::SetThreadName("task-stop");
        Guarded(id, [&] {
          TaskLogger(id).Infof("Stopping task: %s", id);
          StopTask(id);
          TaskLogger(id).Infof("Stopped task: %s", id);
        });
      });
    }
  }
  logger_.Infof("Stop tasks finished");
}

void TaskRunnerList::StopTask(const std::string& id) {
  StopInput(id);
  StopPipeline(id);
  std::lock_guard s(state_mu_);
  running_tasks_.erase(id);
}

void TaskRunnerList::StartTask(const Entry& e, bool reload) {
  const std::string& id = e.config.TaskID;
  if (auto st = StartPipeline(e.config); !st) {
    AddError(base::Error("Error create pipeline", st.error()));
    return;
  }
  base::Status input_started;
  try {
    input_started = StartInput(e.config);
  } catch (...) {
    // The pipeline of a task whose input did not start is closed first,
    // also when a fault interrupted the start.
    StopPipeline(id);
    throw;
  }
  if (!input_started) {
    AddError(base::Error("Error create input", input_started.error()));
    StopPipeline(id);
    return;
  }
  {
    std::lock_guard s(state_mu_);
    running_tasks_[id] = e.hashes;
  }
  TaskLogger(id).Debugf(reload ? "Reloaded all: %s" : "Started task: %s", id);
}

base::Status TaskRunnerList::StartPipeline(const reload::ConfigWithMeta& c) {
  TaskLogger(c.TaskID).Debugf("Starting pipeline: %v", c.TaskID);
  // A copy, so that what the pipeline writes into its settings leaves the
  // task's configuration, and with it the stored hashes, unchanged.
  common::ConfigNamespace ns;
  auto copy = StartedOutputSection(c.OutputConfig);
  base::Status st = copy ? ns.Unpack(*copy) : base::Status(base::Unexpected(copy.error()));
  if (!st) {
    TaskLogger(c.TaskID).Errorf("Error unpacking config data: %v", st.error());
    return st;
  }
  auto p = pipeline_factory_ ? pipeline_factory_(c.TaskID, ns)
                             : base::Result<std::shared_ptr<factory::Pipeline>>(
                                   base::Unexpected("no pipeline factory is set"));
  if (!p) {
    TaskLogger(c.TaskID).Errorf("Error creating pipeline from config: %v", p.error());
    return base::Unexpected(p.error());
  }
  try {
    RegisterPipeline(c.TaskID, *p);
  } catch (...) {
    // Never leak a pipeline that was built but not filed.
    (void)(*p)->Close();
    throw;
  }
  TaskLogger(c.TaskID).Debugf("Started pipeline: %+v", static_cast<const void*>(p->get()));
  return {};
}

base::Status TaskRunnerList::StartInput(const reload::ConfigWithMeta& c) {
  TaskLogger(c.TaskID).Debugf("Starting input: %v", c.TaskID);
  auto copy = StartedInputSection(c.InputConfig);
  if (!copy) {
    TaskLogger(c.TaskID).Errorf("Error creating input from config: %s", copy.error());
    return base::Unexpected(copy.error());
  }
  auto pipeline = GetPipeline(c.TaskID);
  if (!input_factory_) {
    auto err = base::Error("no input factory is set");
    TaskLogger(c.TaskID).Errorf("Error creating input from config: %s", err);
    return base::Unexpected(err);
  }
  auto runner = input_factory_->Create(c.TaskID, pipeline, *copy, c.Meta);
  if (!runner) {
    TaskLogger(c.TaskID).Errorf("Error creating input from config: %s", runner.error());
    return base::Unexpected(runner.error());
  }
  std::shared_ptr<factory::InputRunner> r = std::move(*runner);
  r->Start();
  try {
    RegisterInputRunner(c.TaskID, r);
  } catch (...) {
    r->Stop();
    throw;
  }
  TaskLogger(c.TaskID).Debugf("Started input: %+v", r->String());
  return {};
}

void TaskRunnerList::StopInput(const std::string& id) {
  GetInputRunner(id)->Stop();
  UnregisterInputRunner(id);
}

void TaskRunnerList::StopPipeline(const std::string& id) {
  if (auto st = GetPipeline(id)->Close(); !st) {
    TaskLogger(id).Errorf("Error close pipeline: %s, err: %v", id, st.error());
  }
  {
    std::function<void(std::string_view)> release;
    {
      std::lock_guard lock(release_mu);
      release = ResourceRelease();
    }
    if (release) release(id);
  }
  TaskLogger(id).Debugf("unregister pipeline resource with taskId: %s", id);
  UnregisterPipeline(id);
}

}  // namespace keelson::publisher::pipeline
