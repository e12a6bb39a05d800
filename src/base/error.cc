#include "base/error.h"

#include <execinfo.h>

#include <cstdlib>

namespace base {

struct Error::Node {
  std::string message;
  std::shared_ptr<const Node> cause;
  std::shared_ptr<const Node> reason;
  std::any detail;
};

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {}})) {}

Error::Error(std::string context, Error cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(context), std::move(cause.node_), nullptr, {}})) {}

Error Error::WithReason(std::string message, Error reason) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), nullptr, std::move(reason.node_), {}}));
}

Error Error::WithDetail(std::any detail) const {
  return Error(std::make_shared<const Node>(
      Node{node_->message, node_->cause, node_, std::move(detail)}));
}

std::string Error::Text() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->message.empty()) {
      if (!out.empty()) out += ": ";
      out += n->message;
    }
  }
  return out;
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::optional<Error> Error::Reason() const {
  if (!node_->reason) return std::nullopt;
  return Error(node_->reason);
}

const std::any* Error::DetailAny() const { return &node_->detail; }

bool Error::Is(const Error& target) const {
  // Chains are short; the depth bound only protects against pathological use.
  struct Walker {
    const void* target;
    bool operator()(const Node* n, int depth) const {
      if (n == nullptr || depth > 256) return false;
      if (n == target) return true;
      return (*this)(n->reason.get(), depth + 1) || (*this)(n->cause.get(), depth + 1);
    }
  };
  return Walker{target.node_.get()}(node_.get(), 0);
}

Error JoinErrors(const std::vector<Error>& errors) {
  if (errors.size() == 1) return Error::WithReason("1 error: " + errors.front().Text(), errors.front());
  std::string text = std::to_string(errors.size()) + " errors: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i].Text();
  }
  return Error(std::move(text));
}

ProgrammingError::ProgrammingError(const std::string& what) : std::logic_error(what) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  // Frame 0 is this constructor.
  for (int i = 1; i < n; ++i) {
    if (!trace_.empty()) trace_ += '\n';
    trace_ += symbols ? symbols[i] : "?";
  }
  std::free(symbols);
}

void Panic(std::string message) { throw ProgrammingError(message); }

}  // namespace base
