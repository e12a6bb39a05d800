#pragma once

// The bulk answer walked in place: a push-down state machine over a fixed
// stream buffer that gives one token at a time (a view into the answer, no
// copy), so that thousands of items cost no document tree.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "keelson/common/streambuf/streambuf.h"

namespace keelson::outputs::sorvex {

enum class state : std::uint8_t { failed = 0, start, array, arrayNext, dict, dictValue, dictNext };

// "failed", "start", ...; "unknown" for other values.
std::string_view StateName(state s);

enum class entity : std::uint8_t {
  failEntity = 0,
  trueValue,
  falseValue,
  nullValue,
  dictStart,
  dictEnd,
  arrStart,
  arrEnd,
  stringEntity,  // raw text between the quotes, escapes kept
  mapKeyEntity,  // raw member name without quotes
  intEntity,
  doubleEntity,
};

const base::Error& errFailing();              // "JSON parser failed"
const base::Error& errUnknownChar();          // "unknown character"
const base::Error& errQuoteMissing();         // "missing closing quote"
const base::Error& errExpectColon();          // "expected ':' after map key"
const base::Error& errUnexpectedDictClose();  // "unexpected '}'"
const base::Error& errUnexpectedArrClose();   // "unexpected ']'"
const base::Error& errExpectedDigit();        // "expected a digit"
const base::Error& errExpectedObject();       // "expected JSON object"
const base::Error& errExpectedArray();        // "expected JSON array"
const base::Error& errExpectedFieldName();    // "expected JSON object field name"
const base::Error& errExpectedInteger();      // "expected integer value"
const base::Error& errExpectedNull();         // "expected null value"
const base::Error& errExpectedFalse();        // "expected false value"
const base::Error& errExpectedTrue();         // "expected true value"
const base::Error& errExpectedArrayField();   // "expected ']' or ','"

// One token: its kind, its bytes (views into the answer, valid until the
// reader is reset onto another answer) and the error of a failed step.
struct token {
  entity kind = entity::failEntity;
  std::string_view bytes;
  std::optional<base::Error> err;
};

class jsonReader {
 public:
  jsonReader() = default;
  jsonReader(const jsonReader&) = delete;
  jsonReader& operator=(const jsonReader&) = delete;

  // Starts on a new answer: the first len bytes of block, fixed, state
  // start, empty stack. An empty block releases the previous answer.
  void Init(common::streambuf::BlockRef block, std::size_t len);
  // The same over a copy of bytes (tests, small answers).
  void InitCopy(std::string_view bytes);

  token step();
  std::optional<base::Error> expectDict();
  std::optional<base::Error> expectArray();
  token nextFieldName();
  base::Result<std::int64_t> nextInt();
  // Skips the next value however deep and gives its raw text.
  base::Result<std::string_view> ignoreNext();

  state current() const { return current_; }
  std::size_t depth() const { return depth_; }

 private:
  token fail(const base::Error& err);
  token stepStart();
  token doStepArray(bool allowEnd);
  token stepArrayNext();
  token doStepDict(bool allowEnd);
  token stepDictValue();
  token stepDictValueEnd();
  token tryStepPrimitive(char b);
  token stepSymbol(entity e, std::string_view word, const base::Error& err);
  token stepMapKey();
  token stepString();
  token stepNumber();
  token startDict();
  token endDict();
  token startArray();
  token endArray();
  std::optional<base::Error> ignoreKind(entity end);

  void push(state s);
  bool pop(state& s);

  common::streambuf::Buffer buf_;
  // The states to return to; 32 levels inline, deeper ones in more_.
  std::array<state, 32> statesBuf_{};
  std::vector<state> more_;
  std::size_t depth_ = 0;
  state current_ = state::start;
};

}  // namespace keelson::outputs::sorvex
