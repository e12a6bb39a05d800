#pragma once

// Declarative conversion of a decoded map (a JSON answer, a discovery reply)
// into an event field map: each output key names a mapper, a conversion of
// one source key or a nested schema whose result becomes a sub-map. Missing
// and badly typed sources become a list of failures, which apply options
// then filter by the conversions' required and optional marks.
//
// Schemas, conversions and options are fixed once built; several threads may
// apply one schema at once, each into its own map.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "keelson/common/mapstr.h"

namespace keelson::common::schema {

using Errors = std::vector<base::Error>;

// The failure detail of a source key that was not found: "key `%s` not
// found", then ": " and the cause when there is one.
struct KeyNotFoundError {
  std::string key;
  std::optional<base::Error> cause;
  bool optional = false;
  bool required = false;

  const std::string& Key() const { return key; }
  void SetKey(std::string k) { key = std::move(k); }
  base::Error AsError() const;
};

// The failure detail of a source value of the wrong kind: "wrong format in
// `%s`", then ": " and msg when it is not empty.
struct WrongFormatError {
  std::string key;
  std::string msg;

  const std::string& Key() const { return key; }
  void SetKey(std::string k) { key = std::move(k); }
  base::Error AsError() const;
};

base::Error NewKeyNotFoundError(std::string key);
base::Error NewWrongFormatError(std::string key, std::string msg);

class Mapper {
 public:
  virtual ~Mapper() = default;
  // Whether the mapper reads that source key.
  virtual bool HasKey(std::string_view key) const = 0;
  // Writes the result under key (one literal key) into event, reading data;
  // the failures met.
  virtual Errors Map(const std::string& key, MapStr& event, const MapStr& data) const = 0;
};

using MapperPtr = std::shared_ptr<const Mapper>;
using Mappers = std::map<std::string, MapperPtr, std::less<>>;

// (source key, source map) -> the value, or a failure.
using Converter = std::function<base::Result<base::Value>(std::string_view key, const MapStr& data)>;

// One conversion of one source key.
struct Conv final : Mapper {
  Converter Func;
  std::string Key;
  bool Optional = false;
  bool Required = false;
  bool IgnoreAllErrors = false;

  bool HasKey(std::string_view key) const override { return key == Key; }
  Errors Map(const std::string& key, MapStr& event, const MapStr& data) const override;
};

using SchemaOption = std::function<Conv(Conv)>;
Conv SetOptions(Conv c, const std::vector<SchemaOption>& options);
// Marks the conversion required.
Conv Required(Conv c);

// A nested schema whose result goes under its own output key, also when it
// stays empty.
class Object final : public Mapper {
 public:
  Object(std::initializer_list<Mappers::value_type> mappers) : mappers_(mappers) {}
  explicit Object(Mappers mappers) : mappers_(std::move(mappers)) {}
  bool HasKey(std::string_view key) const override;
  Errors Map(const std::string& key, MapStr& event, const MapStr& data) const override;

 private:
  Mappers mappers_;
};

MapperPtr NewObject(std::initializer_list<Mappers::value_type> mappers);

class Schema {
 public:
  Schema(std::initializer_list<Mappers::value_type> mappers) : mappers_(mappers) {}
  explicit Schema(Mappers mappers) : mappers_(std::move(mappers)) {}
  bool HasKey(std::string_view key) const;
  const Mappers& All() const { return mappers_; }

 private:
  Mappers mappers_;
};

// (event, failures) -> what remains of them.
using ApplyOption = std::function<std::pair<MapStr, Errors>(MapStr, Errors)>;

// Drops the key-not-found failures of conversions marked optional.
std::pair<MapStr, Errors> AllRequired(MapStr event, Errors errs);
// Keeps of the key-not-found failures only those of conversions marked
// required; every other failure stays.
std::pair<MapStr, Errors> FailOnRequired(MapStr event, Errors errs);
const std::vector<ApplyOption>& DefaultApplyOptions();

// Writes the schema's results into event; no options means
// DefaultApplyOptions. Options run once, over the failures of every level.
Errors ApplyTo(const Schema& s, MapStr& event, const MapStr& data, const std::vector<ApplyOption>& options = {});

// ApplyTo into a new map: the map holds every value that could be converted;
// the failures that remain, combined ("1 error: ...", "%d errors: a; b").
std::pair<MapStr, std::optional<base::Error>> Apply(const Schema& s, const MapStr& data,
                                                     const std::vector<ApplyOption>& options = {});

}  // namespace keelson::common::schema
