// The labels of the WHATWG Encoding Standard and the encodings behind them.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "keelson/reader/readfile/encoding/detail.h"

namespace keelson::reader::readfile::encoding::detail {
namespace {

// The views point at string literals, so they stay valid for the whole run and can serve as map
// keys elsewhere.
struct Entry {
  std::string_view name;
  std::vector<std::string_view> labels;
};

// Encoding name -> its labels, as the standard lists them.
const std::vector<Entry>& Labels() {
  // A label is matched in lower case, so one added here with a capital would never be found. Each
  // name must be one that Make handles, or its labels count as unknown.
  static const std::vector<Entry> labels = {
      {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
      {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                      "iso_8859-2:1987", "l2", "latin2"}},
      {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
                      "iso_8859-3:1988", "l3", "latin3"}},
      {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
                      "iso_8859-4:1988", "l4", "latin4"}},
      {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                      "iso_8859-5", "iso_8859-5:1988"}},
      {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
                      "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
                      "iso_8859-6", "iso_8859-6:1987"}},
      {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                      "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
                      "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"}},
      {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
      {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
      {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
      {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {"ISO-8859-16", {"iso-8859-16"}},
      {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      {"KOI8-U", {"koi8-ru", "koi8-u"}},
      {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
      {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
      {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                        "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                        "us-ascii", "windows-1252", "x-cp1252"}},
      {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
      {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                        "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
      {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
      {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
      {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
      {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
               "x-gbk"}},
      {"gb18030", {"gb18030"}},
      {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
      {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                     "x-sjis"}},
      {"EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                  "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr",
                       "replacement"}},
      {"UTF-16BE", {"unicodefffe", "utf-16be"}},
      {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
      {"x-user-defined", {"x-user-defined"}},
  };
  return labels;
}

// A recipe that Make follows in this order: glibc's table, then the fallback, then the overrides.
struct SingleByte {
  // The converter name given to IconvTable, which may differ from the standard's name.
  std::string_view glibc;
  bool c1_fallback;  // bytes 80-9F that glibc leaves unmapped are the C1 controls
  // Pairs of byte and character. They are applied last and replace whatever the table holds by
  // then.
  std::vector<std::pair<int, char32_t>> overrides;
};

// The single-byte indexes of the standard, as glibc's tables plus the
// places where they differ.
const std::map<std::string_view, SingleByte>& SingleBytes() {
  // Two names may share a converter: ISO-8859-8-I uses the table of ISO-8859-8, as this code does
  // not deal with text direction.
  static const std::map<std::string_view, SingleByte> m = {
      {"IBM866", {"CP866", false, {}}},
      {"ISO-8859-2", {"ISO-8859-2", false, {}}},
      {"ISO-8859-3", {"ISO-8859-3", false, {}}},
      {"ISO-8859-4", {"ISO-8859-4", false, {}}},
      {"ISO-8859-5", {"ISO-8859-5", false, {}}},
      {"ISO-8859-6", {"ISO-8859-6", false, {}}},
      {"ISO-8859-7", {"ISO-8859-7", false, {}}},
      {"ISO-8859-8", {"ISO-8859-8", false, {}}},
      {"ISO-8859-8-I", {"ISO-8859-8", false, {}}},
      {"ISO-8859-10", {"ISO-8859-10", false, {}}},
      {"ISO-8859-13", {"ISO-8859-13", false, {}}},
      {"ISO-8859-14", {"ISO-8859-14", false, {}}},
      {"ISO-8859-15", {"ISO-8859-15", false, {}}},
      {"ISO-8859-16", {"ISO-8859-16", false, {}}},
      {"KOI8-R", {"KOI8-R", false, {}}},
      {"KOI8-U", {"KOI8-U", false, {}}},
      {"macintosh", {"MACINTOSH", false, {{0xC6, 0x2206}, {0xF0, 0xF8FF}}}},
      {"windows-874",
       {"CP874", true,
        {{0xDB, 0xF8C1}, {0xDC, 0xF8C2}, {0xDD, 0xF8C3}, {0xDE, 0xF8C4}, {0xFC, 0xF8C5}, {0xFD, 0xF8C6},
         {0xFE, 0xF8C7}, {0xFF, 0xF8C8}}}},
      {"windows-1250", {"CP1250", true, {}}},
      {"windows-1251", {"CP1251", true, {}}},
      {"windows-1252", {"CP1252", true, {}}},
      {"windows-1253", {"CP1253", true, {{0xAA, 0xAA}}}},
      {"windows-1254", {"CP1254", true, {}}},
      {"windows-1255", {"CP1255", true, {}}},
      {"windows-1256", {"CP1256", true, {}}},
      {"windows-1257", {"CP1257", true, {}}},
      {"windows-1258", {"CP1258", true, {}}},
      {"x-mac-cyrillic", {"MAC-CYRILLIC", false, {{0xFF, 0x20AC}}}},
  };
  return m;
}

// Multi-byte encodings and the glibc converters closest to the standard's.
const std::map<std::string_view, std::string_view>& MultiBytes() {
  // Because GBK also runs through GB18030, its encoder can write four-byte sequences for
  // characters outside GBK.
  static const std::map<std::string_view, std::string_view> m = {
      {"GBK", "GB18030"},  // the standard decodes GBK with the gb18030 decoder
      {"gb18030", "GB18030"},     {"Big5", "BIG5-HKSCS"}, {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"}, {"Shift_JIS", "CP932"}, {"EUC-KR", "CP949"},
  };
  return m;
}

// Builds the encoding for a name from Labels, matched exactly and with case. The result is empty
// when no branch knows the name or when glibc lacks the converter.
std::optional<EncodingPtr> Make(std::string_view name) {
  if (name == "UTF-8") return ReplacingUTF8();
  if (name == "UTF-16BE") return UTF16(Endianness::kBig);
  if (name == "UTF-16LE") return UTF16(Endianness::kLittle);
  if (name == "replacement") return ReplacementEncoding();
  if (name == "x-user-defined") return XUserDefinedEncoding();
  if (const auto it = SingleBytes().find(name); it != SingleBytes().end()) {
    auto table = IconvTable(std::string(it->second.glibc));
    // The error text is dropped here, so a missing converter looks to callers like an unknown
    // label.
    if (!table) return std::nullopt;
    // Only unmapped bytes are filled in: in windows-1252, 80 stays U+20AC while 81 becomes U+0081.
    // Without c1_fallback the loop does not run at all.
    for (int b = 0x80; b <= 0x9F && it->second.c1_fallback; ++b) {
      if ((*table)[b] == 0xFFFD) (*table)[b] = static_cast<char32_t>(b);
    }
    // Must follow the fallback so that an override has the last word on its byte.
    for (const auto& [b, r] : it->second.overrides) (*table)[b] = r;
    // The reverse map is built from the finished table, so the changes above hold for encoding as
    // well.
    return TableEncoding(*table);
  }
  if (const auto it = MultiBytes().find(name); it != MultiBytes().end()) {
    auto e = IconvEncoding(std::string(it->second));
    if (!e) return std::nullopt;
    return *e;
  }
  return std::nullopt;
}

// Yields one U+FFFD for a non-empty stream, however many steps it comes in, and nothing for an
// empty one.
class ReplacementDecoder final : public Transformer {
 public:
  Step Transform(std::span<char> dst, std::string_view src, bool) override {
    std::size_t n = 0;
    if (!src.empty() && !done_) {
      // Reports nothing consumed and leaves done_ unset, so the next step tries again.
      if (!PutUtf8(dst, n, 0xFFFD)) return {0, 0, ErrShortDst()};
      done_ = true;
    }
    // All of src counts as consumed although none of it is decoded; otherwise the caller would
    // offer it again.
    return {n, src.size(), std::nullopt};
  }
  // Without this a decoder reused for another stream would swallow it silently.
  void Reset() override { done_ = false; }

 private:
  bool done_ = false;
};

class ReplacementEnc final : public Encoding {
 public:
  std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<ReplacementDecoder>(); }
  // There is nothing to encode back into, so text leaves as UTF-8.
  std::unique_ptr<Transformer> NewEncoder() const override { return ReplacingUTF8()->NewEncoder(); }
};

}  // namespace

EncodingPtr ReplacementEncoding() {
  static const EncodingPtr e = std::make_shared<ReplacementEnc>();
  return e;
}

EncodingPtr XUserDefinedEncoding() {
  // The lambda runs once, on first call, and every later call shares its result.
  static const EncodingPtr e = [] {
    std::array<char32_t, 256> t;
    // 80 maps to U+F780 and FF to U+F7FF, in the private use area, so every byte keeps a distinct
    // character and can be encoded back.
    for (int b = 0; b < 256; ++b) t[b] = b < 0x80 ? static_cast<char32_t>(b) : 0xF780 + (b - 0x80);
    return TableEncoding(t);
  }();
  return e;
}

// Trims and lower-cases the label, finds the encoding name behind it, then returns the one shared
// object for that name.
std::optional<EncodingPtr> FindWhatwg(std::string_view label) {
  constexpr std::string_view kSpace = "\t\n\f\r ";
  const auto b = label.find_first_not_of(kSpace);
  // A blank label is not found. Leaving here also keeps npos out of the substr below.
  if (b == std::string_view::npos) return std::nullopt;
  // For " ISO-8859-1 " b is 1 and the last non-space is at 10, so ten characters remain.
  label = label.substr(b, label.find_last_not_of(kSpace) - b + 1);
  std::string lower(label);
  for (char& c : lower) {
    // Folds ASCII letters only and by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Label to encoding name. std::less<> allows the std::string lookup below, and emplace keeps the
  // first entry should a label occur twice.
  static const std::map<std::string_view, std::string_view, std::less<>> index = [] {
    std::map<std::string_view, std::string_view, std::less<>> m;
    for (const Entry& e : Labels()) {
      for (std::string_view l : e.labels) m.emplace(l, e.name);
    }
    return m;
  }();
  const auto it = index.find(lower);
  if (it == index.end()) return std::nullopt;
  // Encodings are made once, on first use.
  static std::mutex mu;
  // Keyed by the name from Labels, not by the caller's label, so "latin1" and "cp1252" share one
  // object and no key refers to memory of the caller.
  static std::map<std::string_view, std::optional<EncodingPtr>> made;
  // Held while Make runs, so no encoding is built twice and other lookups wait meanwhile. Make
  // must not call back into this function, because the mutex is not recursive.
  std::lock_guard lock(mu);
  auto [pos, inserted] = made.try_emplace(it->second);
  // An empty result is stored too, so a converter that was missing once is not tried again during
  // the run.
  if (inserted) pos->second = Make(it->second);
  return pos->second;
}

}  // namespace keelson::reader::readfile::encoding::detail
