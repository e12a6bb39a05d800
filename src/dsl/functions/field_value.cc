// e_regex, e_json, e_sep with e_csv, e_psv and e_tsv, and e_kv: values cut
// out of a text field and written into fields.

#include "dsl/functions/extract.h"

namespace dsl::functions::internal {

namespace {

// The text of the source field; nothing when it is missing or not a text.
std::optional<std::string> sourceText(const model::Event& event, std::string_view source) {
  // Callers take an empty result as nothing to do: they return an empty value, not an error, and
  // write no field.
  auto got = event.GetValue(source);
  if (!got) return std::nullopt;
  auto s = got->IfString();
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Moves the values out, so the caller should treat the map as spent. The first refused write ends
// the loop and leaves the earlier ones in the event; an empty map succeeds without writing.
base::Result<ast::Value> writeAll(model::Event& event, base::ValueMap& results, std::string_view mode) {
  for (auto& [name, value] : results) {
    if (auto put = PutField(event, name, std::move(value), mode); !put) return Fail(put.error());
  }
  return ast::Value();
}

// Reads the settings, matches the pattern once and collects the groups in a map before anything is
// written. Named groups supply the field names when the pattern has any; fields_info is used only
// when it has none. With neither, the map stays empty, and only pack_json leads to a write.
base::Result<ast::Value> eRegex(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_regex";
  if (args.size() < 2 || args.size() > 5) return Fail(CountError(kName, 2, 5, args.size()));
  std::string source, pattern;
  if (auto st = SetStringValueWithError(kName, args[0], source, 0); !st) return Fail(st.error());
  if (auto st = SetStringValueWithError(kName, args[1], pattern, 1); !st) return Fail(st.error());
  const int named = FindDefaultArgIndex(args);
  // Counts the arguments before the first named one. Each optional setting is read by position
  // when this count reaches it and by name otherwise. For source, pattern and a named mode, named
  // is 2 and so is positional: args[3] is never touched and mode comes from the named argument.
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  std::string mode = "fill-auto", pack_json;
  const base::ValueList* infos = nullptr;
  // A third argument that is not a tuple leaves infos null and raises no error.
  if (positional >= 3) infos = args[2].IfTuple();
  if (positional >= 4) {
    if (auto st = SetStringValueWithError(kName, args[3], mode, 3); !st) return Fail(st.error());
  } else {
    SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  }
  if (positional >= 5) {
    if (auto st = SetStringValueWithError(kName, args[4], pack_json, 4); !st) return Fail(st.error());
  } else {
    SetStringValue(GetDefaultArgsValue(args, named, "pack_json"), pack_json);
  }
  // fields_info is looked up by name only when no positional argument has taken its place.
  if (positional == 2) infos = GetDefaultArgsValue(args, named, "fields_info").IfTuple();

  // Read before the pattern is compiled, so a call whose source is missing returns quietly even if
  // its pattern is invalid.
  const auto text = sourceText(event, source);
  if (!text) return ast::Value();
  const auto re = CompilePattern(pattern);
  if (!re->ok()) return Fail(model::FunctionArgsValueError{std::string(kName)}.Err());
  const int groups = re->NumberOfCapturingGroups();
  // Slot 0 receives the whole match, so a pattern with 2 groups needs 3 slots.
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  // The pattern may match anywhere in the text. No match is an error, unlike a missing source
  // field. The pieces in sub point into text, which has to stay alive and unchanged while they are
  // read.
  if (!re->Match(re2::StringPiece(text->data(), text->size()), 0, text->size(), re2::RE2::UNANCHORED, sub.data(),
                 groups + 1)) {
    return Fail(base::Error("regex cannot match this log"));
  }
  // RE2 gives a group that took no part in the match a null data pointer; it is turned into an
  // empty text here.
  auto group = [&](int i) { return std::string_view(sub[i].data() ? sub[i].data() : "", sub[i].size()); };
  base::ValueMap results;
  const auto& names = re->NamedCapturingGroups();
  if (!names.empty()) {
    // Once one group is named, the unnamed groups are ignored. The values stay texts, since no
    // type is given for them.
    for (const auto& [name, index] : names) results.insert_or_assign(name, base::Value(group(index)));
  } else if (infos) {
    const auto targets = GetListWithSingleItemMap(*infos);
    // Target k takes group k + 1, because group 0 is the whole match. With 3 targets and 2 groups,
    // k stops after 1 and the third target gets no value.
    for (std::size_t k = 0; k < targets.size() && static_cast<int>(k) < groups; ++k) {
      results.insert_or_assign(targets[k].first, GetFieldTypeValue(targets[k].second, group(static_cast<int>(k) + 1)));
    }
  }
  // All groups go into one field as a single map, and mode then applies to that field rather than
  // to each group.
  if (!pack_json.empty()) {
    if (auto put = PutField(event, pack_json, base::Value(std::move(results)), mode); !put) return Fail(put.error());
    return ast::Value();
  }
  return writeAll(event, results, mode);
}

base::Result<ast::Value> eJSON(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_json";
  if (args.empty() || args.size() > 7) return Fail(CountError(kName, 1, 7, args.size()));
  std::string source;
  if (auto st = SetStringValueWithError(kName, args[0], source, 0); !st) return Fail(st.error());
  const int named = FindDefaultArgIndex(args);
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  // These defaults stand when a setting is not given. A positional setting of the wrong type fails
  // the call, while a named one of the wrong type is ignored and the default stays.
  std::int64_t depth = 100;
  std::string prefix, suffix, fmt = "simple", sep = ".", mode = "fill-auto";
  if (positional >= 2) {
    if (auto st = SetIntValueWithError(kName, args[1], depth, 1); !st) return Fail(st.error());
  } else {
    SetIntValue(GetDefaultArgsValue(args, named, "depth"), depth);
  }
  // The two arrays run in parallel, and entry i belongs to argument i + 2: fmt is entry 2, so it
  // is args[4]. Their order also has to match the options registered for e_json.
  std::string* texts[] = {&prefix, &suffix, &fmt, &sep, &mode};
  static constexpr std::string_view kTextNames[] = {"prefix", "suffix", "fmt", "sep", "mode"};
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t at = i + 2;
    if (positional > at) {
      if (auto st = SetStringValueWithError(kName, args[at], *texts[i], static_cast<int>(at)); !st) {
        return Fail(st.error());
      }
    } else {
      SetStringValue(GetDefaultArgsValue(args, named, kTextNames[i]), *texts[i]);
    }
  }
  const auto text = sourceText(event, source);
  if (!text) return ast::Value();
  // Decoding comes before any write, so a text that cannot be decoded returns its error with the
  // event unchanged.
  auto decoded = DecodeJSONObject(*text);
  if (!decoded) return Fail(decoded.error());
  base::ValueMap results;
  // Expansion starts at level 0 and only fills results; mode plays no part until writeAll puts the
  // fields into the event.
  ExpandJSON(*decoded, results, 0, depth, source, prefix, suffix, fmt, sep);
  auto r = writeAll(event, results, mode);
  // The outcome is kept in r so that the decoded tree is released after a failed write as well as
  // after a good one.
  ReleaseDeep(base::Value(std::move(*decoded)));
  return r;
}

// The body every separator variant runs; its errors name "e_sep".
base::Result<ast::Value> sepBody(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_sep";
  std::string source;
  // args[0] and args[1] are read without a count check here: separated has already refused calls
  // with fewer than two arguments.
  if (auto st = SetStringValueWithError(kName, args[0], source, 0); !st) return Fail(st.error());
  const base::ValueList* fields = args[1].IfTuple();
  if (!fields) return Fail(TypeError(kName, 1, "ast.Tuple", args[1]));
  const auto targets = GetListWithSingleItemMap(*fields);
  const int named = FindDefaultArgIndex(args);
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  std::string sep = " ", quote, mode = "fill-auto";
  bool restrict_count = false;
  // Reads one text setting, strictly by position if the call has that many positional arguments,
  // otherwise leniently by name. Only the strict path can return an error.
  const auto text_option = [&](std::size_t at, std::string_view name, std::string& target) -> base::Status {
    if (positional > at) return SetStringValueWithError(kName, args[at], target, static_cast<int>(at));
    SetStringValue(GetDefaultArgsValue(args, named, name), target);
    return {};
  };
  if (auto st = text_option(2, "sep", sep); !st) return Fail(st.error());
  if (auto st = text_option(3, "quote", quote); !st) return Fail(st.error());
  if (positional > 4) {
    if (auto st = SetBoolValueWithError(kName, args[4], restrict_count, 4); !st) return Fail(st.error());
  } else {
    SetBoolValue(GetDefaultArgsValue(args, named, "restrict"), restrict_count);
  }
  if (auto st = text_option(5, "mode", mode); !st) return Fail(st.error());

  const auto text = sourceText(event, source);
  if (!text) return ast::Value();
  auto values = SplitWithSepAndQuote(*text, quote, sep);
  if (!values) return Fail(values.error());
  // With restrict, 3 values for 2 targets fail before any field is written. Without it the loop
  // below stops at the shorter side, so surplus values are dropped and surplus targets are left
  // alone.
  if (restrict_count && values->size() != targets.size()) {
    return Fail(base::Error("values and fields length isn't same with restrict mode"));
  }
  base::ValueMap results;
  for (std::size_t i = 0; i < targets.size() && i < values->size(); ++i) {
    // If a name occurs twice among the targets, the later column replaces the earlier one.
    results.insert_or_assign(targets[i].first, GetFieldTypeValue(targets[i].second, (*values)[i]));
  }
  return writeAll(event, results, mode);
}

// Checks the argument count under the caller's own name, adds the variant's separator if the call
// has none, and passes everything to sepBody.
base::Result<ast::Value> separated(std::string_view name, std::string_view default_sep, model::Event& event,
                                   std::span<const ast::Value> args) {
  if (args.size() < 2 || args.size() > 6) return Fail(CountError(name, 2, 6, args.size()));
  // With no default of its own, the call goes on unchanged and sepBody falls back to a single
  // space.
  if (default_sep.empty()) return sepBody(event, args);
  const int named = FindDefaultArgIndex(args);
  bool named_sep = false;
  // Looks for an explicit named separator, which has to win over the variant's default.
  for (std::size_t i = named < 0 ? args.size() : static_cast<std::size_t>(named); i < args.size(); ++i) {
    const ast::DefaultArgs* d = args[i].IfDefaultArgs();
    if (d && d->name == "sep") named_sep = true;
  }
  // Position 2 is free, so the separator can be added as a positional argument: source and fields
  // become source, fields, ",", and sepBody counts 3 positional arguments.
  if (args.size() == 2) {
    std::vector<ast::Value> with(args.begin(), args.end());
    with.push_back(ast::Value::String(std::string(default_sep)));
    return sepBody(event, with);
  }
  // The named arguments start where a positional separator would stand, so none was given. The
  // default is added as a named argument because sepBody counts positional ones only up to the
  // first named one. For source, fields and a named mode, positional stays 2 and sep is found by
  // name.
  if (named == 2 && !named_sep) {
    std::vector<ast::Value> with(args.begin(), args.end());
    with.push_back(ast::Value::DefaultArgs("sep", ast::Value::String(std::string(default_sep))));
    return sepBody(event, with);
  }
  return sepBody(event, args);
}

base::Result<ast::Value> eSep(model::Event& event, std::span<const ast::Value> args) {
  return separated("e_sep", "", event, args);
}
base::Result<ast::Value> eCSV(model::Event& event, std::span<const ast::Value> args) {
  return separated("e_csv", ",", event, args);
}
base::Result<ast::Value> ePSV(model::Event& event, std::span<const ast::Value> args) {
  return separated("e_psv", "|", event, args);
}
base::Result<ast::Value> eTSV(model::Event& event, std::span<const ast::Value> args) {
  return separated("e_tsv", "\t", event, args);
}

// Splits the source text into key and value pairs by a pattern, with two arguments choosing the
// group indexes passed to KVParse, then writes either the listed keys or all of them.
base::Result<ast::Value> eKV(model::Event& event, std::span<const ast::Value> args) {
  static constexpr std::string_view kName = "e_kv";
  if (args.size() < 4 || args.size() > 6) return Fail(CountError(kName, 4, 6, args.size()));
  std::string source, pattern;
  std::int64_t key_index = 0, value_index = 0;
  if (auto st = SetStringValueWithError(kName, args[0], source, 0); !st) return Fail(st.error());
  if (auto st = SetStringValueWithError(kName, args[1], pattern, 1); !st) return Fail(st.error());
  if (auto st = SetIntValueWithError(kName, args[2], key_index, 2); !st) return Fail(st.error());
  if (auto st = SetIntValueWithError(kName, args[3], value_index, 3); !st) return Fail(st.error());
  std::string mode = "fill-auto";
  const base::ValueList* infos = nullptr;
  const int named = FindDefaultArgIndex(args);
  const std::size_t positional = named < 0 ? args.size() : static_cast<std::size_t>(named);
  if (positional == 4) {
    // With exactly four positional arguments, both optional settings can only come by name. A
    // fields_info that is absent or not a tuple leaves infos null.
    infos = GetDefaultArgsValue(args, named, "fields_info").IfTuple();
    SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  } else if (positional == 5) {
    infos = args[4].IfTuple();
    if (!infos) return Fail(TypeError(kName, 4, "ast.Tuple", args[4]));
    SetStringValue(GetDefaultArgsValue(args, named, "mode"), mode);
  } else {
    infos = args[4].IfTuple();
    if (auto st = SetStringValueWithError(kName, args[5], mode, 5); !st) return Fail(st.error());
  }
  const auto text = sourceText(event, source);
  if (!text) return ast::Value();
  auto pairs = KVParse(*text, pattern, key_index, value_index);
  if (!pairs) return Fail(pairs.error());
  // A null list and an empty list both give no targets, and every pair found is then written.
  const auto targets = infos ? GetListWithSingleItemMap(*infos) : std::vector<std::pair<std::string, std::string>>{};
  if (!targets.empty()) {
    // Only listed keys are written, in list order and converted to their types. A listed key that
    // the text lacks is skipped, so its field keeps whatever it had.
    for (const auto& [name, type] : targets) {
      auto it = pairs->find(name);
      if (it == pairs->end()) continue;
      if (auto put = PutField(event, name, GetFieldTypeValue(type, it->second), mode); !put) return Fail(put.error());
    }
    return ast::Value();
  }
  // Without a list the keys become the field names as found, and the values are written without
  // type conversion.
  for (auto& [key, value] : *pairs) {
    if (auto put = PutField(event, key, base::Value(std::move(value)), mode); !put) return Fail(put.error());
  }
  return ast::Value();
}

}  // namespace

// The options of each entry stand in the order in which the handlers read them by position. For
// e_regex that is fields_info, mode and pack_json at positions 2, 3 and 4, so a reordering here
// needs the same change in the handler.
void RegisterFieldValue(Table& t) {
  using ast::ArgsReturnValueType;
  using ast::ValueType;
  using model::FunctionType;
  const auto s = ast::StringArgsReturnValueType;
  const auto i = ast::IntArgsReturnValueType;
  const auto maps = ast::MapTupleArgsReturnValueType;
  const auto null = ast::NullArgsReturnValueType;
  const ArgsReturnValueType mode("mode", ValueType::kStringType);
  t["e_regex"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {s}}, {},
                                     {maps, mode, ArgsReturnValueType("pack_json", ValueType::kStringType)}, null,
                                     &eRegex};
  t["e_json"] = model::FunctionMeta{FunctionType::kFieldValue,
                                    {{s}},
                                    {},
                                    {ArgsReturnValueType("depth", ValueType::kIntType),
                                     ArgsReturnValueType("prefix", ValueType::kStringType),
                                     ArgsReturnValueType("suffix", ValueType::kStringType),
                                     ArgsReturnValueType("fmt", ValueType::kStringType),
                                     ArgsReturnValueType("sep", ValueType::kStringType), mode},
                                    null,
                                    &eJSON};
  // Shared by the four separator entries, since they all end in sepBody, which reads these as
  // positions 2 to 5.
  const std::vector<ArgsReturnValueType> sep_options = {ArgsReturnValueType("sep", ValueType::kStringType),
                                                        ArgsReturnValueType("quote", ValueType::kStringType),
                                                        ArgsReturnValueType("restrict", ValueType::kBoolType), mode};
  t["e_sep"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {maps}}, {}, sep_options, null, &eSep};
  t["e_csv"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {maps}}, {}, sep_options, null, &eCSV};
  t["e_psv"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {maps}}, {}, sep_options, null, &ePSV};
  t["e_tsv"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {maps}}, {}, sep_options, null, &eTSV};
  t["e_kv"] = model::FunctionMeta{FunctionType::kFieldValue, {{s}, {s}, {i}, {i}}, {}, {maps, mode}, null, &eKV};
}

}  // namespace dsl::functions::internal
