#pragma once

// Readers of a registry: flat snapshots (dotted names to values), nested
// snapshots (maps within maps) and a stream of (name, value) calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "keelson/monitoring/registry.h"

namespace keelson::monitoring {

// Keyed by dotted names built from the entry names below the visited
// registry. Unsigned values above the signed range land in Uints.
struct FlatSnapshot {
  std::map<std::string, bool, std::less<>> Bools;
  std::map<std::string, std::int64_t, std::less<>> Ints;
  std::map<std::string, std::uint64_t, std::less<>> Uints;
  std::map<std::string, double, std::less<>> Floats;
  std::map<std::string, std::string, std::less<>> Strings;
  std::map<std::string, std::vector<std::string>, std::less<>> StringSlices;
};

FlatSnapshot MakeFlatSnapshot();

// r null means Default. With with_expvars, the published variables are
// visited after the registry with the same visitor.
FlatSnapshot CollectFlatSnapshot(Registry* r, Mode mode, bool with_expvars);

// One nested map per sub-registry or group; groups that reported nothing
// leave no key, and a visit that reported nothing gives no map at all.
std::optional<base::ValueMap> CollectStructSnapshot(Registry* r, Mode mode, bool with_expvars);

// OnRegistryStart, the published variables, OnRegistryFinished.
void VisitExpvars(Visitor& v);

// Calls the callback once per reported value with its dotted name.
class KeyValueVisitor final : public Visitor {
 public:
  explicit KeyValueVisitor(KeyValueCallback cb) : cb_(std::move(cb)) {}

  void OnBool(bool b) override;
  void OnFloat(double f) override;
  void OnInt(std::int64_t i) override;
  void OnUint(std::uint64_t u) override;
  void OnKey(std::string_view key) override;
  void OnRegistryFinished() override;
  void OnRegistryStart() override {}
  void OnString(std::string_view s) override;
  void OnStringSlice(std::span<const std::string> list) override;
  void OnNil();

 private:
  void Emit(const base::Value& v);

  KeyValueCallback cb_;
  std::vector<std::string> level_;
};

}  // namespace keelson::monitoring
