#pragma once

// Entries about one task: each carries the task's ID as the field
// "task_id", so that a line tells which task it is about. The logger is
// taken from the installed state at each entry, so a TaskLog made before
// logging is configured writes once it is.

#include <string>
#include <string_view>
#include <utility>

#include "keelson/logp/logp.h"

namespace keelson::logp {

inline constexpr std::string_view kTaskIDField = "task_id";

class TaskLog {
 public:
  TaskLog() = default;
  // selector names the logger (empty: the global one); debug entries are
  // written when it is enabled.
  explicit TaskLog(std::string task_id, std::string selector = "")
      : task_id_(std::move(task_id)), selector_(std::move(selector)) {}

  const std::string& TaskID() const { return task_id_; }
  // The logger with the field, for entries of other forms.
  Logger Get() const {
    return (selector_.empty() ? L() : NewLogger(selector_)).With(std::string(kTaskIDField), task_id_);
  }

  template <class... A>
  void Debugf(Loc f, const A&... a) const {
    if (!IsDebug(selector_)) return;
    Get().Debugf(f, a...);
  }
  template <class... A>
  void Infof(Loc f, const A&... a) const {
    Get().Infof(f, a...);
  }
  template <class... A>
  void Warnf(Loc f, const A&... a) const {
    Get().Warnf(f, a...);
  }
  template <class... A>
  void Errorf(Loc f, const A&... a) const {
    Get().Errorf(f, a...);
  }

 private:
  std::string task_id_;
  std::string selector_;
};

}  // namespace keelson::logp
