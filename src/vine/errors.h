#pragma once

// Configuration errors: base::Error values whose text is the composed
// message and whose reason is one of the shared values below, so that
// err.Is(vine::ErrMissing) holds through any wrapping. Class, path, message
// and trace travel as an ErrorInfo detail.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vine {

class Config;
struct Context;
struct Meta;
struct Options;
class Node;

extern const base::Error ErrMissing;
extern const base::Error ErrNoParse;
extern const base::Error ErrCyclicReference;
extern const base::Error ErrDuplicateValidator;
extern const base::Error ErrTypeNoArray;
extern const base::Error ErrTypeMismatch;
extern const base::Error ErrKeyTypeNotString;
extern const base::Error ErrIndexOutOfRange;
extern const base::Error ErrPointerRequired;
extern const base::Error ErrArraySizeMistach;
extern const base::Error ErrExpectedObject;
extern const base::Error ErrNilConfig;
extern const base::Error ErrNilValue;
extern const base::Error ErrTODO;
extern const base::Error ErrDuplicateKey;
extern const base::Error ErrOverflow;
extern const base::Error ErrNegative;
extern const base::Error ErrZeroValue;
extern const base::Error ErrRequired;
extern const base::Error ErrEmpty;
extern const base::Error ErrReferenceChain;
extern const base::Error ErrNestingTooDeep;
// Classes.
extern const base::Error ErrConfig;
extern const base::Error ErrImplementation;
extern const base::Error ErrUnknown;

struct ErrorInfo {
  base::Error reason;
  base::Error klass;
  std::string message;  // may be empty: Message() then gives the reason's text
  std::string path;
  std::string trace;  // critical errors only

  const base::Error& Reason() const { return reason; }
  const base::Error& Class() const { return klass; }
  const std::string& Path() const { return path; }
  const std::string& Trace() const { return trace; }
  std::string Message() const { return message.empty() ? reason.Text() : message; }
  bool Critical() const { return klass.SameAs(ErrImplementation); }
};

// The configuration detail of err, or nullptr for other errors.
const ErrorInfo* InfoOf(const base::Error& err);
// The reason of a configuration error; any other error is its own reason.
base::Error ReasonOf(const base::Error& err);

bool IsMissingError(const base::Error& err);
bool IsCyclicError(const base::Error& err);
// Whether a failed reference lookup must not fall back to the resolvers.
bool CriticalResolveError(const base::Error* err);

// Message composition.
std::string MessagePath(const base::Error& reason, const Meta* meta, std::string_view message,
                        std::string_view path);
std::string MessageMeta(std::string_view message, const Meta* meta);

// Constructors (the raise* family).
base::Error RaiseErr(const base::Error& reason, std::string message);
base::Error RaisePathErr(const base::Error& reason, const Meta* meta, std::string_view message,
                         std::string path);
base::Error RaiseMissingMsg(const Config& tree, std::string_view field, std::string_view message);
base::Error RaiseMissing(const Config& tree, std::string_view field);
base::Error RaiseDuplicateKey(const Config& tree, std::string_view name);
base::Error RaiseNoParse(const Context& ctx, const Meta* meta);
base::Error RaiseArraySize(const Context& ctx, const Meta* meta, std::size_t len, std::size_t required);
base::Error RaiseConversion(Options& opts, Node& node, const base::Error& err, std::string_view to);
base::Error RaiseInvalidDuration(Node& node, const base::Error& err);
base::Error RaiseInvalidRegexp(Node& node, const base::Error& err);
base::Error RaiseParseSplice(const Context& ctx, const Meta* meta, const base::Error& err);
base::Error RaiseExpectedObject(Options& opts, Node& node);
base::Error RaiseInvalidTopLevelType(std::string_view type_name, const Meta* meta);
base::Error RaiseValidation(const Context& ctx, const Meta* meta, std::string_view field,
                            const base::Error& err);
base::Error RaiseCyclicErr(std::string_view key);
// Past kMaxReferenceDepth; the operation that read the value adds its path.
base::Error RaiseReferenceChain();
// A walk past kMaxWalkDepth; the path is added the same way.
base::Error RaiseWalkTooDeep();
// An entry below kMaxTreeDepth levels: the tree's path and the entry's key
// (cut short, a dotted key can be long).
base::Error RaiseNestingTooDeep(const Config& tree, std::string_view key, const Meta* meta);
base::Error RaiseCritical(const base::Error& reason, std::string message);
base::Error RaiseKeyInvalidTypeUnpack(std::string_view type_name, const Config& tree);
base::Error RaiseKeyInvalidTypeMerge(const Config& tree, std::string_view type_name);
// The same for a key of a document not yet made a tree: the path of the
// mapping holding the key, and where the key stands in the text.
base::Error RaiseKeyInvalidTypeMergeAt(std::string_view path, const Meta* meta, std::string_view type_name,
                                       std::string_view where);
base::Error RaiseSquashNeedsObject(const Config& tree, const Options& opts, std::string_view field,
                                   std::string_view type_name);
base::Error RaiseInlineNeedsObject(const Config& tree, std::string_view field, std::string_view type_name);
base::Error RaiseUnsupportedInputType(const Context& ctx, const Meta* meta, std::string_view type_name,
                                      std::string_view literal);
base::Error RaiseToTypeNotSupported(Options& opts, Node& node, std::string_view type_name);
base::Error RaiseNil();
base::Error RaisePointerRequired();
// A configuration error of the path form for a node: "%v accessing %v".
base::Error RaiseNodePathErr(Node& node, const base::Error& err);

}  // namespace vine
