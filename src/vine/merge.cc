/*
 * Supplies the parts of normalization that need no template: reading key declarations, counting
 * key levels, naming generic values, and turning generic values and strings into nodes.
 * NormalizeGeneric switches on the runtime kind and passes the content back to the typed
 * NormalizeValue, which returns here for nested generic values.
 */
#include "vine/merge.h"

#include "vine/expand.h"

namespace vine {

// An option that matches no branch is dropped silently. The four handling options share one field,
// so the one visited last wins.
TagOptions ParseTags(std::string_view text) {
  const base::TagOptions decl = base::ParseTag(text);
  TagOptions t;
  t.name = std::string(decl.key);
  decl.ForEachOption([&](std::string_view part) {
    if (part == "squash" || part == "inline") {
      t.squash = true;
    } else if (part == "ignore") {
      t.ignore = true;
    } else if (part == "merge") {
      t.handling = Handling::kMergeValues;
    } else if (part == "replace") {
      t.handling = Handling::kReplaceValue;
    } else if (part == "append") {
      t.handling = Handling::kArrAppend;
    } else if (part == "prepend") {
      t.handling = Handling::kArrPrepend;
    }
  });
  return t;
}

int KeyLevels(std::string_view key, std::string_view sep) {
  int levels = 1;
  // An empty separator means keys are not split. Searching for it would match again and again
  // without advancing and push the count to the cap.
  if (sep.empty()) return levels;
  // Counting stops one past kMaxTreeDepth, which is enough for the caller to refuse the key
  // however long it is. With "." as separator, "a.b.c" gives 3.
  for (std::size_t at = key.find(sep); at != std::string_view::npos && levels <= kMaxTreeDepth;
       at = key.find(sep, at + sep.size())) {
    ++levels;
  }
  return levels;
}

std::string ValueTypeName(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNull: return "nil";
    case base::Kind::kBool: return "bool";
    case base::Kind::kInt: return "int64";
    case base::Kind::kUint: return "uint64";
    case base::Kind::kFloat: return "float64";
    case base::Kind::kString: return "string";
    case base::Kind::kList: return "[]interface {}";
    case base::Kind::kMap: return "map[string]interface {}";
    case base::Kind::kTime: return "time.Time";
    // An object names its own type; the other kinds have fixed names.
    case base::Kind::kObject: return v.AsObject()->TypeName();
  }
  // Reached only by a kind that has no case above.
  return "unknown";
}

base::Result<NodePtr> NormalizeGeneric(Options& opts, const TagOptions& tag, Context ctx, const base::Value& v) {
  switch (v.kind()) {
    // Each case moves ctx and returns at once. The two refused kinds break out instead, so ctx is
    // still intact for the error below.
    case base::Kind::kNull: return NewNil(std::move(ctx), opts.meta);
    case base::Kind::kBool: return NormalizeValue(opts, tag, std::move(ctx), v.AsBool());
    case base::Kind::kInt: return NormalizeValue(opts, tag, std::move(ctx), v.AsInt());
    case base::Kind::kUint: return NormalizeValue(opts, tag, std::move(ctx), v.AsUint());
    case base::Kind::kFloat: return NormalizeValue(opts, tag, std::move(ctx), v.AsFloat());
    case base::Kind::kString: return NormalizeString(opts, std::move(ctx), std::string(v.AsString()));
    case base::Kind::kList: return NormalizeValue(opts, tag, std::move(ctx), v.AsList());
    case base::Kind::kMap: return NormalizeValue(opts, tag, std::move(ctx), v.AsMap());
    case base::Kind::kTime:
    case base::Kind::kObject:
      break;
  }
  return base::Unexpected(
      RaiseUnsupportedInputType(ctx, opts.meta.get(), ValueTypeName(v), base::Sprintf("%#v", v)));
}

base::Result<NodePtr> NormalizeString(Options& opts, Context ctx, std::string text) {
  if (!opts.varexp) return NewString(std::move(text), std::move(ctx), opts.meta);
  auto e = ParseSplice(text, opts.path_sep);
  if (!e) return base::Unexpected(RaiseParseSplice(ctx, opts.meta.get(), e.error()));
  // Text without a reference becomes a plain string made from the parsed constant, not from the
  // input: "a$$b" is stored as "a$b".
  if (const auto* c = AsConstant(**e)) return NewString(*c, std::move(ctx), opts.meta);
  return NewDyn(std::move(ctx), opts.meta, MakeDynValue(*e, text));
}

}  // namespace vine
