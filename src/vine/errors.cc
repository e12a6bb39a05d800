/*
 * Turns a reason, a path and a source into the text of a configuration error and packs them with
 * an error class into a base::Error. Each Raise function ends in Make, some directly and others
 * through RaisePathErr or RaiseCritical. MessagePath and MessageMeta build text alone; Make
 * attaches the ErrorInfo that InfoOf, ReasonOf and the predicates read back later. RaiseCritical
 * is the one way to class ErrImplementation, and such errors also carry a stack trace.
 */
#include "vine/errors.h"

#include <execinfo.h>

#include <cstdlib>

#include "base/format.h"
#include "vine/config.h"

namespace vine {

// A const at namespace scope is private to its translation unit unless it was declared extern
// first, so these rely on errors.h being included above. A new value needs its declaration there
// too.
const base::Error ErrMissing("missing field");
const base::Error ErrNoParse("parsing dynamic configs is disabled");
const base::Error ErrCyclicReference("cyclic reference detected");
const base::Error ErrDuplicateValidator("validator already registered");
const base::Error ErrTypeNoArray("field is no array");
const base::Error ErrTypeMismatch("type mismatch");
const base::Error ErrKeyTypeNotString("key must be a string");
const base::Error ErrIndexOutOfRange("out of range index");
const base::Error ErrPointerRequired("pointer required for unpacking configurations");
const base::Error ErrArraySizeMistach("Array size mismatch");
const base::Error ErrExpectedObject("expected object");
const base::Error ErrNilConfig("config is nil");
const base::Error ErrNilValue("nil value is invalid");
const base::Error ErrTODO("TODO - implement me");
const base::Error ErrDuplicateKey("duplicate key");
const base::Error ErrOverflow("integer overflow");
const base::Error ErrNegative("negative value");
const base::Error ErrZeroValue("zero value");
const base::Error ErrRequired("missing required field");
const base::Error ErrEmpty("empty field");
const base::Error ErrReferenceChain("reference chain too long");
const base::Error ErrNestingTooDeep("nesting too deep");
// Make is given ErrConfig or ErrImplementation as the class. ErrorInfo::Critical() compares with
// ErrImplementation, so that choice decides whether a trace is appended to the text.
const base::Error ErrConfig("Configuration error");
const base::Error ErrImplementation("Implementation error");
const base::Error ErrUnknown("Unspecified");

namespace {

// An empty message is fine, as the text then falls back to the reason's. The trace is added to the
// error's text but not to info.message, so InfoOf(err)->Message() stays the short form.
base::Error Make(const base::Error& reason, const base::Error& klass, std::string message,
                 std::string path, std::string trace = {}) {
  ErrorInfo info{reason, klass, std::move(message), std::move(path), std::move(trace)};
  // Taken before info is moved into the detail by the return statement.
  std::string text = info.Message();
  if (info.Critical()) text = base::Sprintf("%s\nTrace:%v\n", text, info.trace);
  return base::Error::WithReason(std::move(text), reason).WithDetail(std::move(info));
}

// Lists at most 64 frames, each on a line of its own. The loop starts at 1 to leave out the
// innermost frame, which belongs to the taking of the trace.
std::string StackText() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // The result is one malloc'ed block that also holds the strings, so a single free releases it.
  // It is null when memory runs out: frames then show as "?", and free of null does nothing.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    out += "\n\t";
    out += symbols != nullptr ? symbols[i] : "?";
  }
  std::free(symbols);
  return out;
}

// The pointer is borrowed from the node. The callers here use it while composing a message and do
// not store it.
const Meta* MetaOf(Node& node) { return node.GetMeta().get(); }

// If the type can not be determined the name is empty and the message shows '', so the error being
// built is still reported instead of a second one.
std::string TypName(Options& opts, Node& node) {
  auto t = node.Type(opts);
  return t ? std::string(t->name) : std::string();
}

}  // namespace

const ErrorInfo* InfoOf(const base::Error& err) { return err.Detail<ErrorInfo>(); }

base::Error ReasonOf(const base::Error& err) {
  const ErrorInfo* info = InfoOf(err);
  return info ? info->reason : err;
}

// Both predicates compare the reason, so path, source and wording play no part.
bool IsMissingError(const base::Error& err) { return ReasonOf(err).SameAs(ErrMissing); }
bool IsCyclicError(const base::Error& err) { return ReasonOf(err).SameAs(ErrCyclicReference); }

// Null means no failure and is not critical. An error without an ErrorInfo is critical whatever
// its text; with one, just the cyclic and missing reasons let the lookup go on to the resolvers.
bool CriticalResolveError(const base::Error* err) {
  if (err == nullptr) return false;
  if (InfoOf(*err) == nullptr) return true;
  return !(IsCyclicError(*err) || IsMissingError(*err));
}

// Without a meta, or with an empty source, the message comes back unchanged.
std::string MessageMeta(std::string_view message, const Meta* meta) {
  if (meta != nullptr && !meta->Source.empty()) {
    return base::Sprintf("%v (source:'%v')", message, meta->Source);
  }
  return std::string(message);
}

// An empty message is replaced by the reason's text and an empty path by the unquoted word config.
// ErrMissing with path a.b and source x.yml gives "missing field accessing 'a.b'
// (source:'x.yml')".
std::string MessagePath(const base::Error& reason, const Meta* meta, std::string_view message,
                        std::string_view path) {
  const std::string text = message.empty() ? reason.Text() : std::string(message);
  const std::string place = path.empty() ? std::string("config") : "'" + std::string(path) + "'";
  return MessageMeta(base::Sprintf("%v accessing %v", text, place), meta);
}

base::Error RaiseErr(const base::Error& reason, std::string message) {
  return Make(reason, ErrConfig, std::move(message), "");
}

base::Error RaisePathErr(const base::Error& reason, const Meta* meta, std::string_view message,
                         std::string path) {
  // Composed first, because path is moved into the detail by the next statement.
  std::string msg = MessagePath(reason, meta, message, path);
  return Make(reason, ErrConfig, std::move(msg), std::move(path));
}

base::Error RaiseMissingMsg(const Config& tree, std::string_view field, std::string_view message) {
  return RaisePathErr(ErrMissing, tree.metadata.get(), message, tree.PathOf(field, "."));
}

base::Error RaiseMissing(const Config& tree, std::string_view field) { return RaiseMissingMsg(tree, field, ""); }

base::Error RaiseDuplicateKey(const Config& tree, std::string_view name) {
  return RaisePathErr(ErrDuplicateKey, tree.metadata.get(), "", tree.PathOf(name, "."));
}

base::Error RaiseNoParse(const Context& ctx, const Meta* meta) {
  return RaisePathErr(ErrNoParse, meta, "", ctx.Path("."));
}

// Lengths 2 and 3 at path a give "array of length 2 does not meet required length 3 accessing
// 'a'".
base::Error RaiseArraySize(const Context& ctx, const Meta* meta, std::size_t len, std::size_t required) {
  return RaisePathErr(ErrArraySizeMistach, meta,
                      base::Sprintf("array of length %v does not meet required length %v", len, required),
                      ctx.Path("."));
}

// err stays the reason, so callers can still test for it with Is, while the text describes the
// conversion, such as "can not convert 'string' into 'int' accessing 'a.b'".
base::Error RaiseConversion(Options& opts, Node& node, const base::Error& err, std::string_view to) {
  return RaisePathErr(err, MetaOf(node), base::Sprintf("can not convert '%v' into '%v'", TypName(opts, node), to),
                      node.Path());
}

base::Error RaiseInvalidDuration(Node& node, const base::Error& err) {
  return RaisePathErr(err, MetaOf(node), "", node.Path());
}

base::Error RaiseInvalidRegexp(Node& node, const base::Error& err) {
  return RaisePathErr(err, MetaOf(node), base::Sprintf("Failed to compile regular expression with '%v'", err.Text()),
                      node.Path());
}

// The parser's text leads the message: "missing '}' parsing splice accessing 'a.b'".
base::Error RaiseParseSplice(const Context& ctx, const Meta* meta, const base::Error& err) {
  return RaisePathErr(err, meta, base::Sprintf("%v parsing splice", err.Text()), ctx.Path("."));
}

// The text already names the field, so this bypasses MessagePath, which would add the path a
// second time. The path in the ErrorInfo stays empty.
base::Error RaiseExpectedObject(Options& opts, Node& node) {
  std::string msg = base::Sprintf("required 'object', but found '%v' in field '%v'", TypName(opts, node), node.Path());
  return Make(ErrExpectedObject, ErrConfig, MessageMeta(msg, MetaOf(node)), "");
}

base::Error RaiseInvalidTopLevelType(std::string_view type_name, const Meta* meta) {
  std::string msg = base::Sprintf(
      "type '%v' is not supported on top level of config, only dictionary or list", type_name);
  return Make(ErrTypeMismatch, ErrConfig, MessageMeta(msg, meta), "");
}

// An empty field means that the value at ctx itself failed; otherwise the path is that of the
// field below ctx. The path appears in the text but not in the ErrorInfo, and the validator's
// error remains the reason.
base::Error RaiseValidation(const Context& ctx, const Meta* meta, std::string_view field,
                            const base::Error& err) {
  const std::string path = field.empty() ? ctx.Path(".") : ctx.PathOf(field, ".");
  return Make(err, ErrConfig, MessagePath(err, meta, err.Text(), path), "");
}

base::Error RaiseCyclicErr(std::string_view key) {
  return Make(ErrCyclicReference, ErrConfig, base::Sprintf("cyclic reference detected for key: '%s'", key), "");
}

base::Error RaiseReferenceChain() {
  return RaiseErr(ErrReferenceChain, base::Sprintf("reference chain longer than %v links", kMaxReferenceDepth));
}

base::Error RaiseWalkTooDeep() {
  return RaiseErr(ErrNestingTooDeep,
                  base::Sprintf("nesting deeper than %v levels, counting sub-trees reached through references",
                                kMaxWalkDepth));
}

// A key of up to 64 bytes is shown whole. One of 70 bytes is cut to its first 64 plus "...", which
// keeps the message short however long the key is.
base::Error RaiseNestingTooDeep(const Config& tree, std::string_view key, const Meta* meta) {
  constexpr std::size_t kShown = 64;
  std::string shown(key.substr(0, kShown));
  if (key.size() > kShown) shown += "...";
  return RaisePathErr(ErrNestingTooDeep, meta, base::Sprintf("nesting deeper than %v levels", kMaxTreeDepth),
                      tree.PathOf(shown, "."));
}

// The reason's text stands in for an empty message before the prefix is added, and if both are
// empty no bare "(assert) " is produced. The trace is taken here, so it leads back through the
// Raise function to the code that called it.
base::Error RaiseCritical(const base::Error& reason, std::string message) {
  if (message.empty()) message = reason.Text();
  if (!message.empty()) message = "(assert) " + message;
  return Make(reason, ErrImplementation, std::move(message), "", StackText());
}

// The path is worked into the message beforehand because RaiseCritical takes none; the ErrorInfo
// of such an error has an empty path.
base::Error RaiseKeyInvalidTypeUnpack(std::string_view type_name, const Config& tree) {
  return RaiseCritical(ErrKeyTypeNotString,
                       MessagePath(ErrKeyTypeNotString, tree.metadata.get(),
                                   base::Sprintf("string key required when unpacking into '%v'", type_name),
                                   tree.Path(".")));
}

base::Error RaiseKeyInvalidTypeMerge(const Config& tree, std::string_view type_name) {
  return RaiseCritical(ErrKeyTypeNotString,
                       MessagePath(ErrKeyTypeNotString, tree.metadata.get(),
                                   base::Sprintf("string key required when merging into '%v'", type_name),
                                   tree.Path(".")));
}

// The position follows the whole path message, so it comes after the source: "... accessing 'a'
// (source:'x.yml') at ...".
base::Error RaiseKeyInvalidTypeMergeAt(std::string_view path, const Meta* meta, std::string_view type_name,
                                       std::string_view where) {
  return RaiseCritical(ErrKeyTypeNotString,
                       base::Sprintf("%v at %v",
                                     MessagePath(ErrKeyTypeNotString, meta,
                                                 base::Sprintf("string key required when merging into '%v'", type_name),
                                                 path),
                                     where));
}

// The source named is that of opts.meta, not the metadata of the tree as in
// RaiseInlineNeedsObject.
base::Error RaiseSquashNeedsObject(const Config& tree, const Options& opts, std::string_view field,
                                   std::string_view type_name) {
  return RaiseCritical(
      ErrTypeMismatch,
      MessagePath(ErrTypeMismatch, opts.meta.get(),
                  base::Sprintf("require map or struct when squash merging '%v' (%v)", field, type_name),
                  tree.Path(".")));
}

base::Error RaiseInlineNeedsObject(const Config& tree, std::string_view field, std::string_view type_name) {
  return RaiseCritical(ErrTypeMismatch,
                       MessagePath(ErrTypeMismatch, tree.metadata.get(),
                                   base::Sprintf("require map or struct when inling '%v' (%v)", field, type_name),
                                   tree.Path(".")));
}

base::Error RaiseUnsupportedInputType(const Context& ctx, const Meta* meta, std::string_view type_name,
                                      std::string_view literal) {
  return RaiseCritical(
      ErrTypeMismatch,
      MessagePath(ErrTypeMismatch, meta, base::Sprintf("unspported input type (%v) with value '%v'", type_name, literal),
                  ctx.Path(".")));
}

base::Error RaiseToTypeNotSupported(Options& opts, Node& node, std::string_view type_name) {
  return RaiseCritical(
      ErrTypeMismatch,
      MessagePath(ErrTypeMismatch, MetaOf(node),
                  base::Sprintf("value of type '%v' is not convertible into unsupported type '%v'",
                                TypName(opts, node), type_name),
                  node.Path()));
}

// With an empty message the text starts as "(assert) nil value is invalid", followed by the trace.
base::Error RaiseNil() { return RaiseCritical(ErrNilValue, ""); }
base::Error RaisePointerRequired() { return RaiseCritical(ErrPointerRequired, ""); }

base::Error RaiseNodePathErr(Node& node, const base::Error& err) {
  return RaisePathErr(err, MetaOf(node), "", node.Path());
}

}  // namespace vine
