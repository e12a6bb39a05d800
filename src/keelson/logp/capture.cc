/*
 * Collects log lines in memory by installing a debug-level logging setup whose standard error sink
 * is a MemorySink, and replaces that setup with a quiet one on destruction. The setup is
 * process-wide, so the earlier one does not come back and overlapping captures displace each
 * other.
 */
#include "keelson/logp/capture.h"

namespace keelson::logp {

class Capture::MemorySink final : public Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  base::Status Sync() override { return {}; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

Capture::Capture(std::vector<std::string> selectors) : sink_(std::make_shared<MemorySink>()) {
  Config cfg;
  cfg.ToStderr = true;
  cfg.Level = DebugLevel;
  cfg.Selectors = std::move(selectors);
  Options opts;
  opts.stderr_sink = sink_;
  if (auto st = Configure(cfg, opts); !st) base::Panic("log capture: " + st.error().Text());
}

// The quiet setup gets a sink of its own, so critical entries logged later do not end up in sink_.
Capture::~Capture() {
  Config quiet;
  quiet.ToStderr = true;
  quiet.Level = CriticalLevel;
  Options opts;
  opts.stderr_sink = std::make_shared<MemorySink>();
  (void)Configure(quiet, opts);
}

std::vector<std::string> Capture::Lines() const { return sink_->Lines(); }

std::vector<std::string> Capture::Messages() const {
  // Console lines are tab-separated: time, level, [name], caller, message, fields.
  std::vector<std::string> out;
  for (const auto& line : sink_->Lines()) {
    std::vector<std::string_view> cols;
    std::string_view rest(line);
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
      const auto tab = rest.find('\t');
      cols.push_back(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    // The message follows the caller column, which holds "file:line".
    std::size_t i = 2;
    while (i < cols.size() && cols[i].find(':') == std::string_view::npos) ++i;
    // For the columns t, INFO, [input], a.cc:7, hello the search stops at 3 and yields hello;
    // without a name it stops at 2. A line without a message adds an empty string, which keeps
    // indexes equal to those of Lines().
    out.emplace_back(i + 1 < cols.size() ? cols[i + 1] : std::string_view{});
  }
  return out;
}

}  // namespace keelson::logp
