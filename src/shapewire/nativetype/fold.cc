#include "shapewire/nativetype/fold.h"

namespace shapewire::nativetype {

std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {
      "bool",    "int",     "int8",    "int16",      "int32",  "int64",  "uint",      "uint8",
      "uint16",  "uint32",  "uint64",  "uintptr",    "float32", "float64", "complex64", "complex128",
      "string",  "array",   "slice",   "map",        "ptr",    "interface", "struct", "func",
      "unsafe.Pointer", "opaque"};
  return kNames[static_cast<std::size_t>(k)];
}

namespace detail {
std::size_t NextTypeId() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

void UserRegistry::Put(const TypeInfo& t, std::shared_ptr<const ReFolder> f) {
  if (t.id >= by_id_.size()) by_id_.resize(t.id + 1, nullptr);
  by_id_[t.id] = f.get();
  owned_.emplace_back(&t, std::move(f));
}

base::Result<Iterator> NewIteratorWith(Visitor& v, std::vector<FoldOption> opts) {
  InitFoldOptions init;
  for (auto& o : opts) {
    if (!o) continue;
    if (auto st = o(init); !st) return base::Unexpected(st.error());
  }
  Iterator it;
  it.state_ = std::make_unique<Iterator::State>();
  it.state_->ext = EnsureExtVisitor(v);
  it.ctx_.visitor = it.state_->ext.get();
  it.ctx_.reg = &it.state_->reg;
  if (!init.fold_fns.empty()) {
    for (auto& [t, f] : init.fold_fns) {
      it.state_->user.Put(*t, f);
      it.state_->reg.Put(*t, false, f.get());
    }
    it.ctx_.user = &it.state_->user;
  }
  return it;
}

}  // namespace shapewire::nativetype
