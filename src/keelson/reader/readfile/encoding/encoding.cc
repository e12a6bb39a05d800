/*
 * Maps an encoding name to a factory that, given the opened source, yields the encoding to decode
 * it with. FindEncoding() looks in its own table first and among the WHATWG labels second.
 * Factories from Fixed() ignore the source, while those from utf16BOM() read its first two bytes
 * and set the position at which decoding begins.
 */
#include "keelson/reader/readfile/encoding/encoding.h"

#include <map>
#include <string>

#include "keelson/reader/readfile/encoding/detail.h"

namespace keelson::reader::readfile::encoding {

const base::Error& ErrUnsupportedSourceTypeBOM() {
  static const base::Error err("source type not support by BOM based encoding");
  return err;
}

const base::Error& ErrMissingBOM() {
  static const base::Error err("encoding: missing byte order mark");
  return err;
}

namespace {

EncodingFactory Fixed(EncodingPtr e) {
  return [e = std::move(e)](base::ByteSource&) -> base::Result<EncodingPtr> { return e; };
}

// A glibc converter; a system without it fails when the factory is used.
EncodingFactory Iconv(const std::string& name) {
  auto e = detail::IconvEncoding(name);
  if (!e) {
    // The error is kept and returned on each use, so one missing converter does not stop the table
    // from being built.
    return [err = e.error()](base::ByteSource&) -> base::Result<EncodingPtr> { return base::Unexpected(err); };
  }
  return Fixed(*e);
}

// Built once, on first use. Keys are lower case, which is why FindEncoding() lowers the name
// before searching.
const std::map<std::string, EncodingFactory, std::less<>>& Table() {
  static const std::map<std::string, EncodingFactory, std::less<>> table = [] {
    std::map<std::string, EncodingFactory, std::less<>> t;
    t["nop"] = t["plain"] = Plain();
    t["utf-8"] = t["utf8"] = t["unicode-1-1-utf-8"] = Fixed(ReplacingUTF8());
    t["gbk"] = Iconv("GBK");
    for (int part : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16}) {
      t["iso8859-" + std::to_string(part)] = Iconv("ISO-8859-" + std::to_string(part));
    }
    // The directionality variants decode like their base part.
    t["iso8859-6e"] = t["iso8859-6i"] = Iconv("ISO-8859-6");
    t["iso8859-8e"] = t["iso8859-8i"] = Iconv("ISO-8859-8");
    for (int cp : {437, 850, 852, 855, 858, 860, 862, 863, 865, 866}) {
      t["cp" + std::to_string(cp)] = Iconv("CP" + std::to_string(cp));
    }
    t["ebcdic-037"] = Iconv("IBM037");
    t["ebcdic-1040"] = Iconv("IBM1140");  // the US code page with the euro sign
    t["ebcdic-1047"] = Iconv("IBM1047");
    t["koi8r"] = Iconv("KOI8-R");
    t["koi8u"] = Iconv("KOI8-U");
    t["macintosh"] = Iconv("MACINTOSH");
    t["macintosh-cyrillic"] = Iconv("MAC-CYRILLIC");
    for (int cp = 1250; cp <= 1258; ++cp) t["windows" + std::to_string(cp)] = Iconv("CP" + std::to_string(cp));
    t["windows874"] = Iconv("CP874");
    t["utf-16-bom"] = utf16BOM(Endianness::kUnknown);
    t["utf-16be-bom"] = utf16BOM(Endianness::kBig);
    t["utf-16le-bom"] = utf16BOM(Endianness::kLittle);
    return t;
  }();
  return table;
}

}  // namespace

const EncodingFactory& Plain() {
  static const EncodingFactory f = Fixed(PlainEncoding());
  return f;
}

std::optional<EncodingFactory> FindEncoding(std::string_view name) {
  if (name.empty()) return Plain();
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (const auto it = Table().find(lower); it != Table().end()) return it->second;
  // Gets the name as given, since the label search trims white space and ignores case itself. "
  // utf-8 " misses the table, which compares without trimming, and is resolved here.
  if (auto e = detail::FindWhatwg(name)) return Fixed(*e);
  return std::nullopt;
}

EncodingFactory utf16BOM(Endianness configured) {
  return [configured](base::ByteSource& source) -> base::Result<EncodingPtr> {
    auto* seekable = dynamic_cast<base::SeekableByteSource*>(&source);
    if (seekable == nullptr || !seekable->Seekable()) return base::Unexpected(ErrUnsupportedSourceTypeBOM());
    // The mark sits at the start of the source, but reading may resume further on, so the position
    // is remembered before seeking to 0.
    auto pos = seekable->Seek(0, base::Whence::kCurrent);
    if (!pos) return base::Unexpected(pos.error());
    if (auto st = seekable->Seek(0, base::Whence::kStart); !st) return base::Unexpected(st.error());

    char mark[2];
    std::size_t got = 0;
    std::optional<base::Error> read_err;
    while (got < 2) {
      base::IoResult r = seekable->Read(std::span<char>(mark + got, 2 - got));
      // Counted before the error is looked at: two bytes that arrive together with an error are
      // still a complete mark.
      got += r.n;
      if (r.err) {
        read_err = r.err;
        break;
      }
      if (r.n == 0) break;
    }
    if (got < 2) {
      (void)seekable->Seek(*pos, base::Whence::kStart);
      // A source without a single byte reports its own read error, such as the end of input; one
      // lone byte reports a short source.
      if (got == 0 && read_err) return base::Unexpected(*read_err);
      return base::Unexpected(ErrShortSrc());
    }

    Endianness found = Endianness::kUnknown;
    if (mark[0] == '\xFE' && mark[1] == '\xFF') found = Endianness::kBig;
    if (mark[0] == '\xFF' && mark[1] == '\xFE') found = Endianness::kLittle;
    // A source opened at its start with a mark stays after it, so the mark
    // never reaches the decoder.
    if (*pos != 0 || found == Endianness::kUnknown) {
      // Resumed at 100, the source goes back to 100 and still uses the byte order of its mark. At
      // 0 without a mark it goes back to 0, because the two bytes read are text.
      if (auto st = seekable->Seek(*pos, base::Whence::kStart); !st) return base::Unexpected(st.error());
    }
    // A mark overrides the configured order: "utf-16le-bom" on a source that starts with FE FF
    // decodes as big endian. The configured order counts only when there is no mark.
    const Endianness e = found != Endianness::kUnknown ? found : configured;
    if (e == Endianness::kUnknown) return base::Unexpected(ErrMissingBOM());
    return UTF16(e);
  };
}

}  // namespace keelson::reader::readfile::encoding
