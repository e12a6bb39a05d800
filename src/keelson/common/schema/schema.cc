/*
 * Runs a schema over a source map and gathers failures into a list instead of stopping at the
 * first. ApplyTo walks the mappers; a Conv writes one value, an Object fills a sub-map by the same
 * walk, and both pass their failures up into one flat list. Conv::Map stamps its marks on
 * key-not-found details, and the apply options later read those marks to decide which failures
 * survive.
 */
#include "keelson/common/schema/schema.h"

#include "base/format.h"
#include "keelson/logp/logp.h"

namespace keelson::common::schema {

namespace {

Errors applyMappers(const Mappers& mappers, MapStr& event, const MapStr& data) {
  Errors errs;
  // Mappers is an ordered map, so failures come out sorted by output key, not in the order the
  // schema was written.
  for (const auto& [key, m] : mappers) {
    Errors e = m->Map(key, event, data);
    errs.insert(errs.end(), e.begin(), e.end());
  }
  return errs;
}

}  // namespace

base::Error KeyNotFoundError::AsError() const {
  const std::string text = base::Sprintf("key `%s` not found", key);
  base::Error e = cause ? base::Error(text, *cause) : base::Error(text);
  return e.WithDetail(*this);
}

base::Error WrongFormatError::AsError() const {
  std::string text = base::Sprintf("wrong format in `%s`", key);
  if (!msg.empty()) text += ": " + msg;
  return base::Error(std::move(text)).WithDetail(*this);
}

base::Error NewKeyNotFoundError(std::string key) {
  KeyNotFoundError e;
  e.key = std::move(key);
  return e.AsError();
}

base::Error NewWrongFormatError(std::string key, std::string msg) {
  return WrongFormatError{std::move(key), std::move(msg)}.AsError();
}

Errors Conv::Map(const std::string& key, MapStr& event, const MapStr& data) const {
  auto v = Func(Key, data);
  if (!v) {
    base::Error err = v.error();
    // Converters know nothing of the marks, so the error is rebuilt from a marked copy of its
    // detail; without this the apply options would see both marks as false.
    if (const auto* nf = err.Detail<KeyNotFoundError>()) {
      KeyNotFoundError marked = *nf;
      marked.optional = Optional;
      marked.required = Required;
      err = marked.AsError();
    }
    if (!IgnoreAllErrors) return {err};
    logp::Debug("schema", "ignoring error for key %q: %s", key, err);
    return {};
  }
  if (event.IsNull()) event = MapStr();
  // The key is stored whole, so "zone.name" stays one key and is not split at the dot; an earlier
  // value under it is replaced.
  event.Map().insert_or_assign(key, std::move(*v));
  return {};
}

Conv SetOptions(Conv c, const std::vector<SchemaOption>& options) {
  for (const SchemaOption& o : options) c = o(std::move(c));
  return c;
}

Conv Required(Conv c) {
  c.Required = true;
  return c;
}

bool Object::HasKey(std::string_view key) const {
  for (const auto& [_, m] : mappers_) {
    if (m->HasKey(key)) return true;
  }
  return false;
}

Errors Object::Map(const std::string& key, MapStr& event, const MapStr& data) const {
  MapStr sub;
  // The nested mappers read the same data as the outer ones, so their source keys are full paths
  // from the root, such as "nested.zone".
  Errors errs = applyMappers(mappers_, sub, data);
  if (event.IsNull()) event = MapStr();
  event.Map().insert_or_assign(key, sub.AsValue());
  return errs;
}

MapperPtr NewObject(std::initializer_list<Mappers::value_type> mappers) { return std::make_shared<Object>(mappers); }

bool Schema::HasKey(std::string_view key) const {
  for (const auto& [_, m] : mappers_) {
    if (m->HasKey(key)) return true;
  }
  return false;
}

std::pair<MapStr, Errors> AllRequired(MapStr event, Errors errs) {
  Errors kept;
  for (base::Error& e : errs) {
    const auto* nf = e.Detail<KeyNotFoundError>();
    if (nf != nullptr && nf->optional) continue;
    kept.push_back(std::move(e));
  }
  return {std::move(event), std::move(kept)};
}

std::pair<MapStr, Errors> FailOnRequired(MapStr event, Errors errs) {
  Errors kept;
  for (base::Error& e : errs) {
    const auto* nf = e.Detail<KeyNotFoundError>();
    // A missing key with neither mark is dropped here but kept by AllRequired. Wrong-format
    // failures carry no such detail, so nf is null and they stay.
    if (nf != nullptr && !nf->required) continue;
    kept.push_back(std::move(e));
  }
  return {std::move(event), std::move(kept)};
}

const std::vector<ApplyOption>& DefaultApplyOptions() {
  static const std::vector<ApplyOption> options{AllRequired};
  return options;
}

Errors ApplyTo(const Schema& s, MapStr& event, const MapStr& data, const std::vector<ApplyOption>& options) {
  Errors errs = applyMappers(s.All(), event, data);
  // Each option receives the event and failures left by the one before it, so their order matters.
  for (const ApplyOption& o : options.empty() ? DefaultApplyOptions() : options) {
    auto [e, kept] = o(event, std::move(errs));
    event = std::move(e);
    errs = std::move(kept);
  }
  return errs;
}

std::pair<MapStr, std::optional<base::Error>> Apply(const Schema& s, const MapStr& data,
                                                     const std::vector<ApplyOption>& options) {
  MapStr event;
  Errors errs = ApplyTo(s, event, data, options);
  if (errs.empty()) return {std::move(event), std::nullopt};
  return {std::move(event), base::JoinErrors(errs)};
}

}  // namespace keelson::common::schema
