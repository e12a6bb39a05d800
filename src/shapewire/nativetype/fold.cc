/*
 * Walks dynamic values, emits visitor events for them, and sets up the iterator that starts such
 * walks. FoldPlain recurses through lists and maps; a frozen map goes to SpliceCache when there is
 * one, which hands the writer text kept from an earlier fold or falls back to FoldPlainMap and may
 * keep what that wrote. One FoldContext is shared along the way: its depth bounds the recursion,
 * and NewIteratorWith decides in it whether this direct route may be taken.
 */
#include "shapewire/nativetype/fold.h"

#include <algorithm>
#include <charconv>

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
// Ids count up from 0 without gaps because the registries use them as vector indexes. Relaxed
// order is enough, as the ids only need to be distinct.
std::size_t NextTypeId() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Status FoldPlain(FoldContext& ctx, const base::Value& v) {
  ExtVisitor& vis = *ctx.visitor;
  switch (v.kind()) {
    case base::Kind::kNull: return vis.OnNil();
    case base::Kind::kBool: return vis.OnBool(*v.IfBool());
    case base::Kind::kInt: {
      // Numbers go out with the events of their exact types.
      const std::int64_t i = *v.IfInt();
      switch (v.type()) {
        case base::Type::kInt: return vis.OnInt(static_cast<Int>(i));
        case base::Type::kInt8: return vis.OnInt8(static_cast<std::int8_t>(i));
        case base::Type::kInt16: return vis.OnInt16(static_cast<std::int16_t>(i));
        case base::Type::kInt32: return vis.OnInt32(static_cast<std::int32_t>(i));
        default: return vis.OnInt64(i);
      }
    }
    case base::Kind::kUint: {
      const std::uint64_t u = *v.IfUint();
      switch (v.type()) {
        case base::Type::kUint: return vis.OnUint(static_cast<Uint>(u));
        case base::Type::kUint8: return vis.OnUint8(static_cast<std::uint8_t>(u));
        case base::Type::kUint16: return vis.OnUint16(static_cast<std::uint16_t>(u));
        case base::Type::kUint32: return vis.OnUint32(static_cast<std::uint32_t>(u));
        default: return vis.OnUint64(u);
      }
    }
    case base::Kind::kFloat:
      if (v.type() == base::Type::kFloat32) return vis.OnFloat32(static_cast<float>(*v.IfFloat()));
      return vis.OnFloat64(*v.IfFloat());
    case base::Kind::kString: return vis.OnStringRef(v.AsString());
    case base::Kind::kList: {
      // Counted on construction and uncounted on every return, early ones too. With 1999
      // containers open this list still folds; with 2000 open it is refused before any event goes
      // out.
      const FoldLevel level(ctx);
      if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
      const base::ValueList& l = *v.IfList();
      if (auto st = vis.OnArrayStart(static_cast<std::int64_t>(l.size()), ElemHint(l.elem_type())); !st) return st;
      for (const auto& e : l) {
        if (auto st = FoldPlain(ctx, e); !st) return st;
      }
      return vis.OnArrayFinished();
    }
    case base::Kind::kMap: {
      const base::ValueMap& m = *v.IfMap();
      if (ctx.splice != nullptr && m.frozen()) return ctx.splice->Fold(ctx, v, m);
      return FoldPlainMap(ctx, m);
    }
    default: return FoldHeldGeneral<false>(ctx, v);
  }
}

// Does not look in the splice cache for m itself, so SpliceCache::Fold can call it without
// looping; frozen maps inside m still reach the cache through FoldPlain.
Status FoldPlainMap(FoldContext& ctx, const base::ValueMap& m) {
  ExtVisitor& vis = *ctx.visitor;
  const FoldLevel level(ctx);
  if (level.TooDeep()) return base::Unexpected(ErrNestingTooDeep());
  if (auto st = vis.OnObjectStart(static_cast<std::int64_t>(m.size()), ElemHint(m.elem_type())); !st) return st;
  for (const auto& [k, e] : m) {
    if (auto st = vis.OnKeyRef(k); !st) return st;
    if (auto st = FoldPlain(ctx, e); !st) return st;
  }
  return vis.OnObjectFinished();
}

namespace {

// Whether what v comes out as may be kept while v is held: no object (its
// text may change), nothing that would keep an arena chunk alive. depth
// takes the levels v opens.
bool Keepable(const base::Value& v, std::uint32_t level, std::uint32_t& depth) {
  const auto inside = [&](const auto& block, const auto& value_of) {
    if (block.in_arena() && !block.forever()) return false;
    // For {"a": [1]} the map at level 0 raises depth to 1, the list at level 1 raises it to 2, and
    // the number adds nothing.
    depth = std::max(depth, level + 1);
    for (const auto& e : block) {
      if (!Keepable(value_of(e), level + 1, depth)) return false;
    }
    return true;
  };
  switch (v.kind()) {
    case base::Kind::kObject: return false;
    case base::Kind::kString: {
      const auto* t = static_cast<const base::detail::Text*>(v.TextBlock());
      return t == nullptr || !t->in_arena;
    }
    case base::Kind::kList: return inside(*v.IfList(), [](const base::Value& e) -> const base::Value& { return e; });
    case base::Kind::kMap:
      return inside(*v.IfMap(), [](const base::MapEntry& e) -> const base::Value& { return e.second; });
    default: return true;
  }
}

std::size_t SlotOf(const void* p) {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL >>
                                  (64 - SpliceCache::kSlotBits));
}

}  // namespace
}  // namespace detail

Status SpliceCache::Fold(FoldContext& ctx, const base::Value& v, const base::ValueMap& m) {
  // Must be read before the fold writes, as WrittenSince later cuts the map's text from here. With
  // a negative start the cache is passed by.
  const std::int64_t start = w_.ValueStart();
  if (start < 0) return detail::FoldPlainMap(ctx, m);
  // Text written under other settings can't be reused, so a change drops all slots and the maps
  // they hold.
  if (w_.Settings() != settings_ || slots_ == nullptr) {
    slots_ = std::make_unique<Slot[]>(std::size_t{1} << kSlotBits);
    settings_ = w_.Settings();
  }
  Slot& s = slots_[detail::SlotOf(&m)];
  // held keeps its map alive, so an equal address means the same map. Spliced text opens no
  // FoldLevel, so its levels are added to the open ones: 2 levels fit with 1998 open, but not with
  // 1999.
  if (s.held.get() == &m) {
    // Too deep here: the fold says so.
    if (ctx.depth + s.depth <= kMaxFoldDepth) return w_.OnSplice(s.text);
    return detail::FoldPlainMap(ctx, m);
  }
  // A map is kept the second time in a row it is met here, so that frozen
  // maps met once each cost only this compare.
  if (s.seen != &m) {
    // A bare address, which a new map may have taken over since. That can't bring back wrong text,
    // because text is kept from the fold of the current m alone.
    s.seen = &m;
    s.never = false;
    return detail::FoldPlainMap(ctx, m);
  }
  if (s.never) return detail::FoldPlainMap(ctx, m);
  if (auto st = detail::FoldPlainMap(ctx, m); !st) return st;
  std::uint32_t depth = 0;
  const std::string_view written = w_.WrittenSince(start);
  // A text of 8192 bytes may be kept, one of 8193 not. The map is already written, so not keeping
  // it is still success.
  if (written.size() > kMaxBytes || !detail::Keepable(v, 0, depth)) {
    s.never = true;
    return {};
  }
  s.held = v.MapHandle();
  s.depth = depth;
  s.text.assign(written);
  return {};
}

namespace detail {
// Accepts the text if one number uses it up: "-0.5e+3" passes, "1." lacks a digit, and "01" stops
// after the 0 with a character left over.
bool IsNumberLiteral(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

Status FoldNumberText(FoldContext& ctx, std::string_view literal) {
  if (auto* w = dynamic_cast<NumberTextVisitor*>(ctx.visitor); w != nullptr && w->TakesNumberText()) {
    return w->OnNumberText(literal);
  }
  const char* end = literal.data() + literal.size();
  std::int64_t i = 0;
  // A reading counts only if it uses the whole literal: for "1.5" the integer parse stops at the
  // dot, and the text moves on to double. 9223372036854775808 is too large here and goes out as
  // uint64.
  if (auto [p, ec] = std::from_chars(literal.data(), end, i); ec == std::errc() && p == end) {
    return ctx.visitor->OnInt64(i);
  }
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(literal.data(), end, u); ec == std::errc() && p == end) {
    return ctx.visitor->OnUint64(u);
  }
  double f = 0;
  if (auto [p, ec] = std::from_chars(literal.data(), end, f); ec == std::errc() && p == end) {
    return ctx.visitor->OnFloat64(f);
  }
  return ctx.visitor->OnString(std::string(literal));
}

}  // namespace detail

FoldOption GeneralValueRoute() {
  return [](InitFoldOptions& o) -> Status {
    o.plain_values = false;
    return {};
  };
}

void UserRegistry::Put(const TypeInfo& t, std::shared_ptr<const ReFolder> f) {
  if (t.id >= by_id_.size()) by_id_.resize(t.id + 1, nullptr);
  // The raw pointer must be taken before f is moved; owned_ then keeps the folder alive.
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
  // On the heap, so that the pointers ctx_ holds into the state stay valid when the Iterator is
  // moved.
  it.state_ = std::make_unique<Iterator::State>();
  it.state_->ext = EnsureExtVisitor(v);
  it.ctx_.visitor = it.state_->ext.get();
  it.ctx_.reg = &it.state_->reg;
  if (!init.fold_fns.empty()) {
    for (auto& [t, f] : init.fold_fns) {
      it.state_->user.Put(*t, f);
      // Entered as an already cached folder, the function is what the type route finds for t;
      // inline fields ask the UserRegistry instead.
      it.state_->reg.Put(*t, false, f.get());
    }
    it.ctx_.user = &it.state_->user;
  }
  it.ctx_.plain_values = init.plain_values;
  if (auto* w = dynamic_cast<SpliceVisitor*>(it.ctx_.visitor)) {
    it.state_->splice = std::make_unique<SpliceCache>(*w);
    it.ctx_.splice = it.state_->splice.get();
  }
  for (const TypeInfo* t : {&TypeOf<bool>(), &TypeOf<std::int64_t>(), &TypeOf<std::uint64_t>(), &TypeOf<double>(),
                            &TypeOf<std::string>(), &TypeOf<base::ValueList>(), &TypeOf<base::ValueMap>()}) {
    // A function for double, say, must also see the doubles inside dynamic values, which FoldPlain
    // would emit without asking it.
    if (it.ctx_.User(*t) != nullptr) it.ctx_.plain_values = false;
  }
  return it;
}

}  // namespace shapewire::nativetype
