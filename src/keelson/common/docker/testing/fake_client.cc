/*
 * Answers the Docker client calls from an in-memory table and an event queue, with no socket or
 * thread of its own. Put fills the table that listing and inspection read, while Emit or the
 * source function feeds the streams that Events hands out. One mutex guards both, and the streams
 * share the one queue, so a queued message reaches a single stream.
 */
#include "keelson/common/docker/testing/fake_client.h"

#include <algorithm>

namespace keelson::common::docker::testing {

// Holds a bare pointer to the client, which must outlive the stream.
class FakeClient::Stream final : public EventStream {
 public:
  Stream(FakeClient* c, std::stop_token stop) : c_(c), stop_(std::move(stop)) {}
  base::Result<std::optional<EventMessage>> Next(std::chrono::milliseconds wait) override {
    std::unique_lock l(c_->mu_);
    // Queued messages go before the source. The source runs with mu_ held, so it must not call
    // back into this client.
    if (c_->queue_.empty() && c_->source_) {
      if (auto m = c_->source_()) return std::optional<EventMessage>(std::move(*m));
    }
    // A spent wait or a raised stop token with nothing queued is reported as none, not as an
    // error.
    c_->cv_.wait_for(l, stop_, wait, [&] { return !c_->queue_.empty(); });
    if (c_->queue_.empty()) return std::optional<EventMessage>{};
    auto m = std::move(c_->queue_.front());
    c_->queue_.erase(c_->queue_.begin());
    return std::optional<EventMessage>(std::move(m));
  }

 private:
  FakeClient* c_;
  std::stop_token stop_;
};

void FakeClient::Put(FakeContainer c) {
  std::lock_guard l(mu_);
  for (auto& x : containers_) {
    if (x.id == c.id) {
      x = std::move(c);
      return;
    }
  }
  containers_.push_back(std::move(c));
}

void FakeClient::Emit(EventMessage m) {
  {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(m));
  }
  cv_.notify_all();
}

void FakeClient::SetSource(std::function<std::optional<EventMessage>()> source) {
  std::lock_guard l(mu_);
  source_ = std::move(source);
}

base::Result<std::vector<ContainerSummary>> FakeClient::ContainerList(const ListOptions& opts,
                                                                       std::chrono::milliseconds, std::stop_token) {
  std::lock_guard l(mu_);
  std::vector<ContainerSummary> out;
  const auto ids = opts.filters.find("id");
  for (const auto& c : containers_) {
    if (!opts.All && !c.running) continue;
    // One matching prefix is enough: "ab" keeps "abc1". An "id" filter with no values keeps
    // nothing, and other filters are not looked at.
    if (ids != opts.filters.end() && std::none_of(ids->second.begin(), ids->second.end(), [&](const auto& id) {
          return !id.empty() && c.id.starts_with(id);
        })) {
      continue;
    }
    out.push_back({c.id, c.names, c.image, c.labels, c.mounts});
  }
  return out;
}

base::Result<ContainerDetails> FakeClient::ContainerInspect(std::string_view id, std::chrono::milliseconds,
                                                            std::stop_token) {
  std::lock_guard l(mu_);
  for (const auto& c : containers_) {
    if (c.id == id) return ContainerDetails{c.log_path, c.merged_dir, c.env};
  }
  return base::Unexpected(base::Error::WithReason("No such container", ErrNotFound()));
}

base::Result<std::unique_ptr<EventStream>> FakeClient::Events(std::string, const Filters&, std::chrono::milliseconds,
                                                              std::stop_token stop) {
  return std::unique_ptr<EventStream>(new Stream(this, std::move(stop)));
}

}  // namespace keelson::common::docker::testing
