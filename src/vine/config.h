#pragma once

// The configuration tree: a Config is a sub-tree of named and positional
// entries; its leaves are null, bool, int, uint, float, string or dynamic
// nodes (strings holding ${...}, resolved when read). Every node knows its
// parent, its field name and where its value came from (Meta).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "vine/errors.h"

namespace vine {

class Config;
class Node;
using ConfigPtr = std::shared_ptr<Config>;
using NodePtr = std::shared_ptr<Node>;

// Where values came from: normally the path of the YAML file.
struct Meta {
  std::string Source;
};
using MetaPtr = std::shared_ptr<const Meta>;

// Where a node hangs: its parent tree and its name there (an entry name, or
// the decimal index of a positional entry). Empty for a root.
struct Context {
  std::weak_ptr<Config> parent;
  std::string field;
  bool has_parent = false;

  ConfigPtr Parent() const { return parent.lock(); }
  std::string Path(std::string_view sep) const;
  std::string PathOf(std::string_view field, std::string_view sep) const;
};

// Value-handling modes of merging and list unpacking.
enum class Handling : std::uint8_t {
  kDefault = 0,
  kMergeValues = 1,
  kReplaceValue = 2,
  kArrAppend = 3,
  kArrPrepend = 4,
};

// Names under resolution; guards variable expansion against cycles.
class FieldSet {
 public:
  explicit FieldSet(std::shared_ptr<FieldSet> parent = nullptr) : parent_(std::move(parent)) {}
  bool Has(std::string_view name) const;
  void Add(std::string name) { fields_.insert(std::move(name)); }
  void Remove(std::string_view name);
  bool AddNew(std::string name);
  std::vector<std::string> Names() const;
  const std::shared_ptr<FieldSet>& parent() const { return parent_; }

 private:
  std::unordered_set<std::string> fields_;
  std::shared_ptr<FieldSet> parent_;
};

struct CachedValue {
  std::optional<base::Error> err;
  NodePtr value;
};
using ValueCache = std::unordered_map<std::string, CachedValue>;

using Resolver = std::function<base::Result<std::string>(std::string_view name)>;

// Bounds on what text from outside can make of a tree, each checked before
// the stack grows further: entries nest at most kMaxTreeDepth levels below
// the root, dotted keys counted per segment; a value resolves through at
// most kMaxReferenceDepth dynamic nodes (a reference, or the operation on
// the sub-tree reached through it, is one link); a walk over a tree (Reify,
// FlattenedKeys) goes at most kMaxWalkDepth levels down, counting the levels
// of sub-trees reached through references.
inline constexpr int kMaxTreeDepth = 256;
inline constexpr int kMaxReferenceDepth = 64;
inline constexpr int kMaxWalkDepth = 2 * kMaxTreeDepth;

// The option record of one top-level operation.
struct Options {
  std::string tag = "config";
  std::string validator_tag = "validate";
  std::string path_sep;
  MetaPtr meta;
  std::vector<ConfigPtr> env;
  std::vector<Resolver> resolvers;
  bool varexp = false;
  bool no_parse = false;
  Handling handling = Handling::kDefault;
  std::shared_ptr<ValueCache> parsed = std::make_shared<ValueCache>();
  std::shared_ptr<FieldSet> active_fields = std::make_shared<FieldSet>();
  // Dynamic nodes under resolution (see kMaxReferenceDepth).
  int reference_depth = 0;
  // Levels of the walk in progress (see kMaxWalkDepth).
  int walk_depth = 0;
  // Levels below the root of the entries being normalized.
  int tree_depth = 0;
};

// Counts one level of a depth counter of Options while it lives.
class DepthScope {
 public:
  DepthScope(int& counter, int bound) : counter_(counter), too_deep_(++counter > bound) {}
  ~DepthScope() { --counter_; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  bool TooDeep() const { return too_deep_; }

 private:
  int& counter_;
  bool too_deep_;
};

using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

Options MakeOptions(const OptionList& opts);

Option PathSep(std::string sep);
Option MetaData(Meta meta);
Option Env(ConfigPtr tree);
void DoResolveEnv(Options& o);
void DoResolveNOOP(Options& o);
// Inline, so that option lists built during static initialisation of other
// files see them initialised.
inline const Option ResolveEnv = DoResolveEnv;
inline const Option ResolveNOOP = DoResolveNOOP;
inline const Option VarExp = [](Options& o) { o.varexp = true; };
inline const Option ReplaceValues = [](Options& o) { o.handling = Handling::kReplaceValue; };
inline const Option AppendValues = [](Options& o) { o.handling = Handling::kArrAppend; };
inline const Option PrependValues = [](Options& o) { o.handling = Handling::kArrPrepend; };

// Looks up a cached dynamic value, or computes and caches it when cacheable.
base::Result<NodePtr> CachedLookup(ValueCache& cache, const std::string& id,
                                   const std::function<base::Result<NodePtr>()>& compute);

enum class NodeKind : std::uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kSub, kDynamic };

struct TypeInfo {
  std::string_view name;  // "any", "bool", "int", "uint", "float", "string", "object"
  NodeKind native;
};

// One node of a tree (abstract). Conversions follow one table: see node.cc.
class Node : public std::enable_shared_from_this<Node> {
 public:
  virtual ~Node() = default;
  virtual const Context& GetContext() const = 0;
  virtual void SetContext(Context ctx) = 0;
  virtual base::Result<std::int64_t> Len(Options& opts) = 0;
  virtual bool CanCache() const = 0;
  virtual NodePtr Copy(Context ctx) const = 0;
  virtual MetaPtr GetMeta() const = 0;
  virtual void SetMeta(MetaPtr meta) = 0;
  virtual base::Result<base::Value> Reify(Options& opts) = 0;
  virtual base::Result<bool> ToBool(Options& opts) = 0;
  virtual base::Result<ConfigPtr> ToConfig(Options& opts) = 0;
  virtual base::Result<double> ToFloat(Options& opts) = 0;
  virtual base::Result<std::int64_t> ToInt(Options& opts) = 0;
  virtual base::Result<std::string> ToString(Options& opts) = 0;
  virtual base::Result<std::uint64_t> ToUint(Options& opts) = 0;
  virtual base::Result<TypeInfo> Type(Options& opts) = 0;
  // The node's own kind; dynamic nodes report kDynamic.
  virtual NodeKind Kind() const = 0;
  // The node a dynamic node stands for (resolved through chains); the node
  // itself for every other kind.
  virtual base::Result<NodePtr> Resolve(Options& opts);

  std::string Path() const { return GetContext().Path("."); }
};

// Leaf bases and kinds.
class Primitive : public Node {
 public:
  Primitive(Context ctx, MetaPtr meta) : ctx_(std::move(ctx)), meta_(std::move(meta)) {}
  const Context& GetContext() const override { return ctx_; }
  void SetContext(Context ctx) override { ctx_ = std::move(ctx); }
  base::Result<std::int64_t> Len(Options&) override { return 1; }
  bool CanCache() const override { return true; }
  MetaPtr GetMeta() const override { return meta_; }
  void SetMeta(MetaPtr meta) override { meta_ = std::move(meta); }
  base::Result<bool> ToBool(Options&) override;
  base::Result<ConfigPtr> ToConfig(Options&) override;
  base::Result<double> ToFloat(Options&) override;
  base::Result<std::int64_t> ToInt(Options&) override;
  base::Result<std::string> ToString(Options&) override;
  base::Result<std::uint64_t> ToUint(Options&) override;

 protected:
  Context ctx_;
  MetaPtr meta_;
};

class NilNode final : public Primitive {
 public:
  using Primitive::Primitive;
  base::Result<std::int64_t> Len(Options&) override { return 0; }
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(); }
  base::Result<ConfigPtr> ToConfig(Options&) override;
  base::Result<std::string> ToString(Options&) override { return std::string("null"); }
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"any", NodeKind::kSub}; }
  NodeKind Kind() const override { return NodeKind::kNil; }
};

class BoolNode final : public Primitive {
 public:
  BoolNode(Context ctx, MetaPtr meta, bool b) : Primitive(std::move(ctx), std::move(meta)), b(b) {}
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(b); }
  base::Result<bool> ToBool(Options&) override { return b; }
  base::Result<std::string> ToString(Options&) override { return std::string(b ? "true" : "false"); }
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"bool", NodeKind::kBool}; }
  NodeKind Kind() const override { return NodeKind::kBool; }
  bool b;
};

class IntNode final : public Primitive {
 public:
  IntNode(Context ctx, MetaPtr meta, std::int64_t i) : Primitive(std::move(ctx), std::move(meta)), i(i) {}
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(i); }
  base::Result<std::string> ToString(Options&) override { return std::to_string(i); }
  base::Result<std::int64_t> ToInt(Options&) override { return i; }
  base::Result<std::uint64_t> ToUint(Options&) override;
  base::Result<double> ToFloat(Options&) override { return static_cast<double>(i); }
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"int", NodeKind::kInt}; }
  NodeKind Kind() const override { return NodeKind::kInt; }
  std::int64_t i;
};

class UintNode final : public Primitive {
 public:
  UintNode(Context ctx, MetaPtr meta, std::uint64_t u) : Primitive(std::move(ctx), std::move(meta)), u(u) {}
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(u); }
  base::Result<std::string> ToString(Options&) override { return std::to_string(u); }
  base::Result<std::int64_t> ToInt(Options&) override;
  base::Result<std::uint64_t> ToUint(Options&) override { return u; }
  base::Result<double> ToFloat(Options&) override { return static_cast<double>(u); }
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"uint", NodeKind::kUint}; }
  NodeKind Kind() const override { return NodeKind::kUint; }
  std::uint64_t u;
};

class FloatNode final : public Primitive {
 public:
  FloatNode(Context ctx, MetaPtr meta, double f) : Primitive(std::move(ctx), std::move(meta)), f(f) {}
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(f); }
  base::Result<std::string> ToString(Options&) override;
  base::Result<std::int64_t> ToInt(Options&) override;
  base::Result<std::uint64_t> ToUint(Options&) override;
  base::Result<double> ToFloat(Options&) override { return f; }
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"float", NodeKind::kFloat}; }
  NodeKind Kind() const override { return NodeKind::kFloat; }
  double f;
};

class StringNode final : public Primitive {
 public:
  StringNode(Context ctx, MetaPtr meta, std::string s) : Primitive(std::move(ctx), std::move(meta)), s(std::move(s)) {}
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options&) override { return base::Value(s); }
  base::Result<bool> ToBool(Options&) override;
  base::Result<std::string> ToString(Options&) override { return s; }
  base::Result<std::int64_t> ToInt(Options&) override;
  base::Result<std::uint64_t> ToUint(Options&) override;
  base::Result<double> ToFloat(Options&) override;
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"string", NodeKind::kString}; }
  NodeKind Kind() const override { return NodeKind::kString; }
  std::string s;
};

// A sub-tree node: a handle on a Config; its context and metadata are the
// tree's own.
class SubNode final : public Node {
 public:
  explicit SubNode(ConfigPtr c) : c(std::move(c)) {}
  const Context& GetContext() const override;
  void SetContext(Context ctx) override;
  base::Result<std::int64_t> Len(Options&) override;
  bool CanCache() const override { return false; }
  NodePtr Copy(Context ctx) const override;
  MetaPtr GetMeta() const override;
  void SetMeta(MetaPtr meta) override;
  base::Result<base::Value> Reify(Options& opts) override;
  base::Result<bool> ToBool(Options&) override;
  base::Result<ConfigPtr> ToConfig(Options&) override { return c; }
  base::Result<double> ToFloat(Options&) override;
  base::Result<std::int64_t> ToInt(Options&) override;
  base::Result<std::string> ToString(Options&) override;
  base::Result<std::uint64_t> ToUint(Options&) override;
  base::Result<TypeInfo> Type(Options&) override { return TypeInfo{"object", NodeKind::kSub}; }
  NodeKind Kind() const override { return NodeKind::kSub; }
  ConfigPtr c;
};

// The expression of a dynamic node (a lone reference, or text with
// expansions); computes the node it stands for within one operation.
class DynValue {
 public:
  virtual ~DynValue() = default;
  // The text as written, before any expansion: reading it again gives the
  // same expression.
  virtual std::string String() const = 0;
  virtual base::Result<NodePtr> GetValue(const Context& ctx, const MetaPtr& meta, Options& opts) const = 0;
};

class DynamicNode final : public Primitive {
 public:
  DynamicNode(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn);
  base::Result<std::int64_t> Len(Options& opts) override;
  bool CanCache() const override { return false; }
  NodePtr Copy(Context ctx) const override;
  base::Result<base::Value> Reify(Options& opts) override;
  base::Result<bool> ToBool(Options& opts) override;
  base::Result<ConfigPtr> ToConfig(Options& opts) override;
  base::Result<double> ToFloat(Options& opts) override;
  base::Result<std::int64_t> ToInt(Options& opts) override;
  base::Result<std::string> ToString(Options& opts) override;
  base::Result<std::uint64_t> ToUint(Options& opts) override;
  base::Result<TypeInfo> Type(Options& opts) override;
  NodeKind Kind() const override { return NodeKind::kDynamic; }
  base::Result<NodePtr> Resolve(Options& opts) override;

  // The node this one stands for, one step (may itself be dynamic).
  base::Result<NodePtr> GetValue(Options& opts);
  const std::string& id() const { return id_; }
  const std::shared_ptr<const DynValue>& dyn() const { return dyn_; }

 private:
  // Resolve within a link already counted.
  base::Result<NodePtr> ResolveLinks(Options& opts);

  std::string id_;
  std::shared_ptr<const DynValue> dyn_;
};

NodePtr NewNil(Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewBool(bool b, Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewInt(std::int64_t i, Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewUint(std::uint64_t u, Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewFloat(double f, Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewString(std::string s, Context ctx = {}, MetaPtr meta = nullptr);
NodePtr NewSub(ConfigPtr c);
NodePtr NewDyn(Context ctx, MetaPtr meta, std::shared_ptr<const DynValue> dyn);

// The entries of one tree; absent and empty are different states.
struct Fields {
  std::optional<std::map<std::string, NodePtr, std::less<>>> d;
  std::optional<std::vector<NodePtr>> a;

  NodePtr Get(std::string_view name) const;
  void Set(std::string name, NodePtr node);
  void Del(std::string_view name);
  // Grows the list to index+1 with null fillers under parent.
  void SetAt(std::size_t index, const ConfigPtr& parent, NodePtr node);
  void DelAt(std::size_t index);
  void Append(const ConfigPtr& parent, const std::vector<NodePtr>& nodes);
};

// A typed-native-value tag for error messages of the merge and unpack paths.
template <class T>
std::string TypeName();

class Config : public std::enable_shared_from_this<Config> {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  static ConfigPtr New() { return std::make_shared<Config>(); }
  // New, then Merge of from (a base::Value, a record, a list, a map or a tree).
  template <class T>
  static base::Result<ConfigPtr> NewFrom(const T& from, const OptionList& opts = {});

  bool IsDict() const { return fields.d.has_value(); }
  bool IsArray() const { return fields.a.has_value(); }
  std::vector<std::string> GetFields() const;
  bool HasField(std::string_view name) const;

  base::Result<bool> Has(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<bool> Remove(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  std::string Path(std::string_view sep) const { return ctx.Path(sep); }
  std::string PathOf(std::string_view field, std::string_view sep) const { return ctx.PathOf(field, sep); }
  ConfigPtr Parent() const { return ctx.Parent(); }
  std::vector<std::string> FlattenedKeys(const OptionList& opts = {});

  base::Result<bool> Bool(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<std::string> String(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<std::int64_t> Int(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<std::uint64_t> Uint(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<double> Float(std::string_view name, std::int64_t idx, const OptionList& opts = {});
  base::Result<ConfigPtr> Child(std::string_view name, std::int64_t idx, const OptionList& opts = {});

  base::Status SetBool(std::string_view name, std::int64_t idx, bool v, const OptionList& opts = {});
  base::Status SetInt(std::string_view name, std::int64_t idx, std::int64_t v, const OptionList& opts = {});
  base::Status SetUint(std::string_view name, std::int64_t idx, std::uint64_t v, const OptionList& opts = {});
  base::Status SetFloat(std::string_view name, std::int64_t idx, double v, const OptionList& opts = {});
  base::Status SetString(std::string_view name, std::int64_t idx, std::string v, const OptionList& opts = {});
  base::Status SetChild(std::string_view name, std::int64_t idx, ConfigPtr v, const OptionList& opts = {});

  base::Result<std::int64_t> CountField(std::string_view name, const OptionList& opts = {});

  // Merges an in-memory value into this tree (normalize.h).
  template <class T>
  base::Status Merge(const T& from, const OptionList& opts = {});

  // Fills the target from this tree (unpack.h).
  template <class T>
  base::Status Unpack(T* to, const OptionList& opts = {});

  // The tree as a generic value (null for an empty tree).
  base::Result<base::Value> Reify(const OptionList& opts = {});

  base::Result<NodePtr> GetField(std::string_view name, std::int64_t idx, Options& opts);
  base::Status SetField(std::string_view name, std::int64_t idx, NodePtr node, Options& opts);
  NodePtr AsNode() { return NewSub(shared_from_this()); }

  Context ctx;
  MetaPtr metadata;
  Fields fields;
};

// Tree-level helpers used across the package.
ConfigPtr NewTree(Context ctx, MetaPtr meta);
ConfigPtr CfgRoot(ConfigPtr c);
std::vector<std::string> FlattenedKeysOf(Config& c, Options& opts);
base::Result<base::Value> ReifyTree(Config& c, Options& opts);

}  // namespace vine
