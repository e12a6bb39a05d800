/*
 * Holds the helpers around the log-service outputs and two process-wide slots, one for the token
 * table and one for the session credentials source. Each slot is a shared pointer behind its own
 * mutex. Readers take a copy under the lock and use it afterwards, so an object replaced meanwhile
 * lives on until its last reader lets go.
 */
#include "keelson/outputs/outil/outil.h"

#include <condition_variable>
#include <mutex>

#include "base/format.h"

namespace keelson::outputs::outil {

std::string ErrorList::Text() const { return errors_.empty() ? std::string() : base::JoinErrors(errors_).Text(); }

std::optional<base::Error> ErrorList::Err() const {
  if (errors_.empty()) return std::nullopt;
  base::Error e(Text());
  return e;
}

// Compares texts, not objects, and keeps the first of equal errors. The list is taken by value, so
// the caller must store the result.
ErrorList PutErrNX(ErrorList list, const base::Error& err) {
  const std::string text = err.Text();
  for (const base::Error& e : list.Errors()) {
    if (e.Text() == text) return list;
  }
  list.Append(err);
  return list;
}

std::string GetLogStreamInDaemonSet(const common::MapStr& metadata) {
  auto tags_value = metadata.GetValue("meta_tags");
  if (!tags_value || !tags_value->IsMap()) return "";
  const common::MapStr tags(tags_value->MapHandle());
  constexpr std::string_view kKeys[] = {"pod_namespace", "pod_name", "container_name"};
  std::string out;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    auto v = tags.Find(kKeys[i]);
    // An empty text still counts as present: "ns", "" and "app" give "ns__app".
    if (!v || !(*v)->IsString()) return "";
    if (i > 0) out += '_';
    out += (*v)->AsString();
  }
  return out;
}

namespace {

std::mutex g_table_mu;
std::shared_ptr<const KroTokenTable> g_table;

}  // namespace

void SetKroTokenTable(std::shared_ptr<const KroTokenTable> table) {
  std::lock_guard lock(g_table_mu);
  g_table = std::move(table);
}

std::string GetUserToken(std::string_view taskID) {
  std::shared_ptr<const KroTokenTable> table;
  {
    std::lock_guard lock(g_table_mu);
    // Only the pointer is copied under the lock; Lookup does its own locking and must not run
    // while this mutex is held, or a slow lookup would block every other caller.
    table = g_table;
  }
  return table ? table->Lookup(taskID) : std::string();
}

namespace {

std::mutex g_source_mu;
std::shared_ptr<const SessionTokenSource> g_source;

// Stands in until the agent manager installs its source.
class NoSource final : public SessionTokenSource {
 public:
  base::Result<SessionCredentials> Get(std::string_view) const override {
    return base::Unexpected(base::Error("no session credentials source installed"));
  }
  base::Result<std::optional<SessionCredentials>> Request(std::string_view, std::stop_token st) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true and nothing notifies cv, so only a stop request ends the wait; a
    // token that cannot be stopped would block forever.
    cv.wait(lock, st, [] { return false; });
    return base::Unexpected(base::Error("session token request stopped"));
  }
};

}  // namespace

void SetSessionTokenSource(std::shared_ptr<const SessionTokenSource> source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

std::shared_ptr<const SessionTokenSource> GetSessionTokenSource() {
  // One fallback object serves all callers, so the result is never null.
  static const auto none = std::make_shared<const NoSource>();
  std::lock_guard lock(g_source_mu);
  return g_source ? g_source : none;
}

}  // namespace keelson::outputs::outil
