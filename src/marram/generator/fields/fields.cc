/*
 * Drafts a fields.yml in stages that pass plain values along. Generate reads the pipeline and
 * hands it to ToFieldsYml, where GetProcessors collects patterns, removals and renames,
 * ProcessFields turns them into a flat list of fields, GenerateFields nests that list into a tree
 * and EncodeYAML prints it. The collected removals and renames apply to the whole list of fields,
 * whatever the position of their processors in the pipeline. The stages keep no state between
 * calls apart from two constant statics, the type table and the compiled expression, and an error
 * in any stage ends the run before a file is written.
 */
#include "marram/generator/fields/fields.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/jsontext.h"
#include "keelson/common/file/file.h"
#include "keelson/common/jsonvalue.h"
#include "marram/generator/generator.h"

namespace marram::generator::fields {

namespace {

// 16 MiB, the size limit handed to the file reader.
constexpr std::size_t kMaxPipelineBytes = 16 << 20;
constexpr int kMaxNesting = 512;

// Maps a grok pattern name to the type of its entry. A name not listed here, such as HTTPDATE,
// leaves the type empty and the encoder then omits the key. The map is allocated once and not
// destroyed, so the reference stays valid until the process ends.
const std::map<std::string, std::string, std::less<>>& Types() {
  static const auto* t = new std::map<std::string, std::string, std::less<>>{
      {"group", "group"},         {"DATA", "text"},          {"GREEDYDATA", "text"},     {"GREEDYMULTILINE", "text"},
      {"MULTILINEQUERY", "text"}, {"SYSLOGTIMESTAMP", "text"}, {"LOCALDATETIME", "text"}, {"TIMESTAMP", "text"},
      {"HOSTNAME", "keyword"},    {"IPHOST", "keyword"},     {"IPORHOST", "keyword"},    {"LOGLEVEL", "keyword"},
      {"SYSLOGHOST", "keyword"},  {"USERNAME", "keyword"},   {"WORD", "keyword"},        {"NUMBER", "long"},
      {"POSINT", "long"},
  };
  return *t;
}

// Checks the document's outer shape so that later stages get an object whose "processors", if
// present, is null or a list of objects. A missing or null "processors" passes here and ends as
// "No patterns in pipeline" in GetProcessors.
base::Result<base::Value> ReadPipeline(const std::string& fileset_dir) {
  const std::string path = JoinClean({fileset_dir, "ingest", "pipeline.json"});
  auto text = keelson::common::file::ReadRegularFile(path, kMaxPipelineBytes);
  if (!text) return base::Unexpected(text.error());
  // The reader reports success with an empty optional when there is no file, so that case needs
  // its own error text.
  if (!*text) return base::Unexpected(base::Sprintf("open %s: no such file or directory", path));
  bool too_deep = false;
  // The callback runs while the parser builds the tree. Once the depth passes 512 it rejects
  // everything that follows, so deeper values are dropped instead of stored.
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxNesting) too_deep = true;
    return !too_deep;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(**text, cb);
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(std::string(e.what()));
  }
  // This must come before the object check: rejected values leave a result that need not be an
  // object, and the message would then hide the real cause.
  if (too_deep) return base::Unexpected(base::Sprintf("nesting deeper than %d", kMaxNesting));
  if (!j.is_object()) return base::Unexpected(std::string("the pipeline is not an object"));
  base::Value v = keelson::common::ValueFromJSON(j);
  if (auto it = v.AsMap().find("processors"); it != v.AsMap().end()) {
    const base::ValueList* l = it->second.IfList();
    if (l == nullptr && !it->second.IsNull()) return base::Unexpected(std::string("processors is not a list"));
    // The conditional expression yields a temporary, either a copy of the list or an empty one,
    // and the range-for keeps it alive for the whole loop.
    for (const auto& p : l ? *l : base::ValueList{}) {
      if (!p.IsMap()) return base::Unexpected(std::string("a processor is not an object"));
    }
  }
  return v;
}

// A grok processor without "patterns" is an error for the whole pipeline, even if other grok
// processors have some.
base::Result<std::vector<std::string>> AccumulatePatterns(const base::Value& grok) {
  const base::ValueMap* m = grok.IfMap();
  if (m == nullptr) return base::Unexpected(std::string("grok processor is not an object"));
  auto it = m->find("patterns");
  if (it == m->end()) return base::Unexpected(std::string("No patterns in pipeline"));
  const base::ValueList* l = it->second.IfList();
  if (l == nullptr) return base::Unexpected(std::string("grok patterns are not a list"));
  std::vector<std::string> out;
  for (const auto& p : *l) {
    if (!p.IsString()) return base::Unexpected(base::Sprintf("grok pattern %v is not a string", p));
    out.emplace_back(p.AsString());
  }
  return out;
}

// Keeps empty parts and returns at least one element: "a..b" gives "a", "", "b", and an empty text
// gives one empty part. GenerateField relies on this, since it needs a count of at least 1.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// The empty field when the reference does not qualify.
Field NewField(std::string_view match) {
  // The match still has its braces, so two characters or fewer means nothing between them.
  // "{WORD:a.b:int}" splits at the colons into three parts: syntax WORD, elements a and b, type
  // int. "{WORD}" has a single part and extracts no field.
  if (match.size() <= 2) return {};
  const std::vector<std::string> parts = Split(match.substr(1, match.size() - 2), ':');
  if (parts.size() != 2 && parts.size() != 3) return {};
  Field f;
  f.Syntax = parts[0];
  f.SemanticElements = Split(parts[1], '.');
  if (parts.size() == 3) f.Type = parts[2];
  return f;
}

// Declared ahead because it and InsertGroup call each other, one step per name element. For
// nginx.access.user the count is 3 and i starts at 1: InsertGroup handles "access", then
// GenerateField adds the leaf "user" at i = 2. Both take the entries by value and give them back,
// so a caller must store the result.
std::vector<FieldYml> GenerateField(std::vector<FieldYml> entries, const Field& f, std::size_t i, std::size_t count,
                                    bool no_doc);

std::vector<FieldYml> InsertGroup(std::vector<FieldYml> entries, const Field& f, std::size_t i, std::size_t count,
                                  bool no_doc) {
  const std::string& name = f.SemanticElements[i];
  for (FieldYml& e : entries) {
    if (e.Name == name) {
      // The children are moved out and replaced by the returned list, so fields under one group
      // gather in a single entry even when other fields come between them.
      e.Fields = GenerateField(std::move(e.Fields), f, i + 1, count, no_doc);
      return entries;
    }
  }
  FieldYml g;
  g.Name = name;
  g.Type = "group";
  if (!no_doc) {
    g.Description = "Please add description";
    g.Example = "Please add example";
  }
  g.Fields = GenerateField({}, f, i + 1, count, no_doc);
  entries.push_back(std::move(g));
  return entries;
}

std::vector<FieldYml> GenerateField(std::vector<FieldYml> entries, const Field& f, std::size_t i, std::size_t count,
                                    bool no_doc) {
  // Precondition: i is less than count. Any element but the last names a group.
  if (i + 1 != count) return InsertGroup(std::move(entries), f, i, count, no_doc);
  const std::string& name = f.SemanticElements[i];
  for (const FieldYml& e : entries) {
    // The first reference to a name decides its entry. After %{WORD:n.a.x}, a later
    // %{NUMBER:n.a.x} changes nothing and x stays a keyword.
    if (e.Name == name) return entries;
  }
  FieldYml leaf;
  leaf.Name = name;
  // The hint in the reference goes before the table: %{NUMBER:x.y:float} gives float, where NUMBER
  // alone would give long.
  if (!f.Type.empty()) {
    leaf.Type = f.Type;
  } else if (auto t = Types().find(f.Syntax); t != Types().end()) {
    leaf.Type = t->second;
  }
  if (!no_doc) {
    leaf.Description = "Please add description";
    leaf.Example = "Please add example";
  }
  entries.push_back(std::move(leaf));
  return entries;
}

// Texts that read back as themselves without quotes.
bool PlainSafe(std::string_view s) {
  // Errs on the side of quoting. A YAML reader drops a trailing space from a plain text, and a
  // text starting with a digit could come back as a number, so both are refused.
  if (s.empty() || s.back() == ' ') return false;
  const char c0 = s.front();
  if (!std::isalpha(static_cast<unsigned char>(c0)) && c0 != '_') return false;
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ' ' && c != '.' && c != '/' && c != '-') {
      return false;
    }
  }
  // Compared in lower case, because YAML readers may take these words as booleans or null in
  // several spellings, "No" and "NO" included.
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"true", "false", "yes", "no", "on", "off", "null", "y", "n"}) {
    if (lower == w) return false;
  }
  return true;
}

void Scalar(std::string& out, std::string_view s) {
  if (PlainSafe(s)) {
    out += s;
  } else {
    // A JSON string also reads as a double-quoted YAML scalar, so its escaping serves here.
    base::AppendJSONString(out, s, false);
  }
}

// The dash stands at indent, the other keys two columns further, and the children's dashes at
// indent + 4, two columns inside their "fields:" key. At indent 0 the children of a group
// therefore start in column 4.
void EncodeList(std::string& out, const std::vector<FieldYml>& entries, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  for (const FieldYml& e : entries) {
    out += pad + "- name: ";
    Scalar(out, e.Name);
    out += '\n';
    auto key = [&](std::string_view k, const std::string& v) {
      if (v.empty()) return;
      out += pad + "  ";
      out += k;
      out += ": ";
      Scalar(out, v);
      out += '\n';
    };
    key("description", e.Description);
    key("example", e.Example);
    key("type", e.Type);
    if (!e.Fields.empty()) {
      out += pad + "  fields:\n";
      EncodeList(out, e.Fields, indent + 4);
    }
  }
}

}  // namespace

// Gathers from all processors, where one object may hold several of the three kinds. Anything but
// a list counts as empty and so ends in the "No patterns" error below.
base::Result<Processors> GetProcessors(const base::Value& processors) {
  Processors out;
  const base::ValueList* list = processors.IfList();
  for (const base::Value& p : list ? *list : base::ValueList{}) {
    const base::ValueMap* m = p.IfMap();
    if (m == nullptr) return base::Unexpected(std::string("a processor is not an object"));
    if (auto it = m->find("grok"); it != m->end()) {
      auto patterns = AccumulatePatterns(it->second);
      if (!patterns) return base::Unexpected(patterns.error());
      out.patterns.insert(out.patterns.end(), patterns->begin(), patterns->end());
    }
    if (auto it = m->find("remove"); it != m->end()) {
      const base::ValueMap* r = it->second.IfMap();
      if (r == nullptr) return base::Unexpected(std::string("remove processor is not an object"));
      if (auto f = r->find("field"); f != r->end()) {
        if (f->second.IsString()) {
          out.remove.emplace_back(f->second.AsString());
        } else if (const base::ValueList* fl = f->second.IfList()) {
          for (const auto& e : *fl) {
            if (!e.IsString()) return base::Unexpected(base::Sprintf("remove field %v is not a string", e));
            out.remove.emplace_back(e.AsString());
          }
        }
      }
    }
    if (auto it = m->find("rename"); it != m->end()) {
      const base::ValueMap* r = it->second.IfMap();
      if (r == nullptr) return base::Unexpected(std::string("rename processor is not an object"));
      std::string texts[2];
      const char* keys[2] = {"field", "target_field"};
      for (int k = 0; k < 2; ++k) {
        auto f = r->find(keys[k]);
        if (f == r->end()) continue;
        if (!f->second.IsString()) return base::Unexpected(base::Sprintf("rename %s is not a string", keys[k]));
        texts[k] = f->second.AsString();
      }
      out.rename[texts[0]] = texts[1];
    }
  }
  if (out.patterns.empty()) return base::Unexpected(std::string("No patterns in pipeline"));
  return out;
}

// Keeps the order of first appearance, which becomes the order of the entries in the output.
base::Result<std::vector<Field>> GetSemanticElementsFromPatterns(const std::vector<std::string>& patterns) {
  // One grok reference: a brace, dots, word characters and colons, a brace.
  static const RE2* const re = new RE2(R"(({[\.\w\:]*}))");
  if (!re->ok()) return base::Unexpected(base::Sprintf("error compiling pattern: %s", re->error()));
  std::vector<Field> out;
  for (const std::string& pattern : patterns) {
    re2::StringPiece input(pattern.data(), pattern.size());
    re2::StringPiece match;
    // FindAndConsume moves input past each match, and a match has at least its two braces, so the
    // loop advances and ends. A name with a character outside the class, like "a.b-c", does not
    // match at all.
    while (RE2::FindAndConsume(&input, *re, &match)) {
      Field f = NewField(std::string_view(match.data(), match.size()));
      if (f.Syntax.empty() && f.SemanticElements.empty()) continue;
      // Equality covers syntax, elements and type, so one name with two pattern names stays here
      // twice; GenerateField settles that later.
      if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
    }
  }
  return out;
}

base::Result<std::vector<Field>> ProcessFields(const Processors& p) {
  auto fields = GetSemanticElementsFromPatterns(p.patterns);
  if (!fields) return fields;
  std::vector<Field> out;
  for (Field f : *fields) {
    // Taken before the rename, so both lookups use the name the pattern extracts. A removal that
    // lists the new name of a renamed field does not match.
    const std::string name = Join(f.SemanticElements);
    if (auto it = p.rename.find(name); it != p.rename.end()) f.SemanticElements = Split(it->second, '.');
    if (std::find(p.remove.begin(), p.remove.end(), name) != p.remove.end()) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<FieldYml> GenerateFields(const std::vector<Field>& fields, bool no_documentation) {
  std::vector<FieldYml> entries;
  for (const Field& f : fields) {
    const std::size_t count = f.SemanticElements.size();
    // The first element is dropped if others follow: nginx.user becomes "user", while a lone
    // "message" keeps its name.
    entries = GenerateField(std::move(entries), f, count > 1 ? 1 : 0, count, no_documentation);
  }
  return entries;
}

std::string EncodeYAML(const std::vector<FieldYml>& entries) {
  // Without entries the encoder would give an empty text, which YAML reads as null; "[]" keeps the
  // document a list.
  if (entries.empty()) return "[]\n";
  std::string out;
  EncodeList(out, entries, 0);
  return out;
}

base::Result<std::string> ToFieldsYml(const base::Value& pipeline, bool no_documentation) {
  base::Value processors;
  if (const base::ValueMap* m = pipeline.IfMap()) {
    if (auto it = m->find("processors"); it != m->end()) processors = it->second;
  }
  auto p = GetProcessors(processors);
  if (!p) return base::Unexpected(p.error());
  auto fields = ProcessFields(*p);
  if (!fields) return base::Unexpected(fields.error());
  return EncodeYAML(GenerateFields(*fields, no_documentation));
}

// The file is opened for writing once the YAML is complete, so a pipeline that cannot be read or
// converted leaves an existing fields.yml as it was.
base::Status Generate(const std::string& drifts_path, const std::string& module, const std::string& fileset,
                      bool no_documentation) {
  const std::string dir = JoinClean({drifts_path, "module", module, fileset});
  auto pipeline = ReadPipeline(dir);
  if (!pipeline) return base::Unexpected(base::Errorf("cannot read pipeline: %+v", pipeline.error()));
  auto yml = ToFieldsYml(*pipeline, no_documentation);
  if (!yml) return base::Unexpected(base::Errorf("cannot generate fields.yml: %+v", yml.error()));
  if (auto st = WriteFile(JoinClean({dir, "_meta", "fields.yml"}), *yml); !st) {
    return base::Unexpected(base::Errorf("cannot write field.yml: %+v", st.error()));
  }
  return {};
}

}  // namespace marram::generator::fields
