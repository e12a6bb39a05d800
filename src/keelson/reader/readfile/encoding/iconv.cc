// Code pages through glibc iconv, and table-driven single-byte encodings.

#include <errno.h>
#include <iconv.h>

#include <cstring>
#include <unordered_map>

#include "base/format.h"
#include "keelson/reader/readfile/encoding/detail.h"

namespace keelson::reader::readfile::encoding::detail {
namespace {

// Owns the descriptor, which also holds the shift state and any held-back character, so one object
// serves one stream at a time.
class IconvTransformer final : public Transformer {
 public:
  // decode: from name into UTF-8, never failing (U+FFFD for what does not
  // map); otherwise from UTF-8 into name, failing on what cannot be encoded.
  IconvTransformer(iconv_t cd, std::string name, bool decode)
      : cd_(cd), name_(std::move(name)), decode_(decode) {}
  ~IconvTransformer() override { ::iconv_close(cd_); }

  Step Transform(std::span<char> dst, std::string_view src, bool at_eof) override {
    // iconv wants a non-const pointer but does not write to the input.
    char* in = const_cast<char*>(src.data());
    std::size_t in_left = src.size();
    char* out = dst.data();
    std::size_t out_left = dst.size();
    // Counts come from what is left, so they are right at whichever point the step ends.
    const auto step = [&](std::optional<base::Error> err) {
      return Step{dst.size() - out_left, src.size() - in_left, std::move(err)};
    };
    while (in_left > 0) {
      // Any result other than -1 means that all input was taken. On -1, in and out have already
      // moved past the part that was converted.
      if (::iconv(cd_, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1)) break;
      const int e = errno;
      if (e == E2BIG) return step(ErrShortDst());
      // EINVAL is a character cut off by the end of src. On the last piece nothing can complete
      // it, so it is handled below like an invalid one.
      if (e == EINVAL && !at_eof) return step(ErrShortSrc());
      if (e != EILSEQ && e != EINVAL) return step(base::Errorf("encoding %s: %s", name_, std::strerror(e)));
      if (!decode_) {
        // The offset counts from the start of this src, not from the start of the stream.
        return step(base::Errorf("encoding: the character at byte %d cannot be represented in %s",
                                 src.size() - in_left, name_));
      }
      std::size_t n = 0;
      // Without room the bad byte stays unconsumed, and the next step meets it again and retries
      // the replacement.
      if (!PutUtf8(std::span<char>(out, out_left), n, 0xFFFD)) return step(ErrShortDst());
      out += n;
      out_left -= n;
      // Only one byte is skipped, so the bytes after it get their own chance to decode.
      ++in;
      --in_left;
    }
    if (at_eof) {
      // Stateful converters hold back a character until they see the next.
      if (::iconv(cd_, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1) && errno == E2BIG) {
        return step(ErrShortDst());
      }
    }
    return step(std::nullopt);
  }

  // With every pointer null, iconv drops its state without writing anything.
  void Reset() override { ::iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
  std::string name_;
  bool decode_;
};

// Holds only the name. Each decoder or encoder opens its own descriptor, so they share no state.
class IconvEnc final : public Encoding {
 public:
  explicit IconvEnc(std::string name) : name_(std::move(name)) {}
  std::unique_ptr<Transformer> NewDecoder() const override { return Open(name_.c_str(), "UTF-8", true); }
  std::unique_ptr<Transformer> NewEncoder() const override { return Open("UTF-8", name_.c_str(), false); }

 private:
  std::unique_ptr<Transformer> Open(const char* from, const char* to, bool decode) const {
    // iconv_open takes the target first, the reverse of this function's parameters.
    iconv_t cd = ::iconv_open(to, from);
    // Availability was checked when the encoding was made.
    if (cd == reinterpret_cast<iconv_t>(-1)) base::Panic("iconv_open " + name_ + ": " + std::strerror(errno));
    return std::make_unique<IconvTransformer>(cd, name_, decode);
  }
  std::string name_;
};

// Borrows the table from the TableEnc that made it, which must outlive it.
class TableDecoder final : public Transformer {
 public:
  explicit TableDecoder(const std::array<char32_t, 256>* table) : table_(table) {}
  Step Transform(std::span<char> dst, std::string_view src, bool) override {
    std::size_t n = 0, i = 0;
    for (; i < src.size(); ++i) {
      // PutUtf8 writes nothing when it fails, so i still names the byte to retry.
      if (!PutUtf8(dst, n, (*table_)[static_cast<unsigned char>(src[i])])) return {n, i, ErrShortDst()};
    }
    return {n, i, std::nullopt};
  }
  void Reset() override {}

 private:
  const std::array<char32_t, 256>* table_;
};

// Borrows the reverse map under the same condition as TableDecoder borrows its table.
class TableEncoder final : public Transformer {
 public:
  explicit TableEncoder(const std::unordered_map<char32_t, char>* rev) : rev_(rev) {}
  Step Transform(std::span<char> dst, std::string_view src, bool at_eof) override {
    std::size_t n = 0, i = 0;
    while (i < src.size()) {
      const Decoded d = DecodeUtf8(src.substr(i));
      if (d.len == 0 && !at_eof) return {n, i, ErrShortSrc()};
      // A sequence cut off at the end of the last piece is sent to end() and so fails as
      // unrepresentable.
      const auto it = d.len == 0 ? rev_->end() : rev_->find(d.r);
      // Length 1 marks an invalid byte. A real U+FFFD has length 3 and fails too, since the map
      // never holds it.
      if (it == rev_->end() || (d.r == 0xFFFD && d.len == 1)) {
        return {n, i, base::Errorf("encoding: the character at byte %d cannot be represented", i)};
      }
      if (n == dst.size()) return {n, i, ErrShortDst()};
      dst[n++] = it->second;
      i += d.len;
    }
    return {n, i, std::nullopt};
  }
  void Reset() override {}

 private:
  const std::unordered_map<char32_t, char>* rev_;
};

class TableEnc final : public Encoding {
 public:
  explicit TableEnc(const std::array<char32_t, 256>& table) : table_(table) {
    // Going down makes the lowest byte win when several decode to one character: if 41 and C1
    // shared one, C1 would be stored first and then overwritten by 41.
    for (int b = 255; b >= 0; --b) {
      if (table_[b] != 0xFFFD) rev_[table_[b]] = static_cast<char>(b);
    }
  }
  std::unique_ptr<Transformer> NewDecoder() const override { return std::make_unique<TableDecoder>(&table_); }
  std::unique_ptr<Transformer> NewEncoder() const override { return std::make_unique<TableEncoder>(&rev_); }

 private:
  std::array<char32_t, 256> table_;
  std::unordered_map<char32_t, char> rev_;
};

}  // namespace

// Opens both directions once so that a missing converter is an error here rather than a panic in
// IconvEnc::Open.
base::Result<EncodingPtr> IconvEncoding(const std::string& name) {
  for (const auto& [to, from] : {std::pair{"UTF-8", name.c_str()}, std::pair{name.c_str(), "UTF-8"}}) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      return base::Unexpected(base::Errorf("encoding %s is not available on this system: %s", name,
                                           std::strerror(errno)));
    }
    ::iconv_close(cd);
  }
  return std::make_shared<IconvEnc>(name);
}

// Decodes each of the 256 bytes alone from the initial state. U+FFFD in the result stands for a
// byte without a character.
base::Result<std::array<char32_t, 256>> IconvTable(const std::string& name) {
  // Naming the byte order keeps glibc from writing a mark first, which would spoil the four-byte
  // check below.
  iconv_t cd = ::iconv_open("UTF-32LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return base::Unexpected(base::Errorf("encoding %s is not available on this system: %s", name,
                                         std::strerror(errno)));
  }
  std::array<char32_t, 256> table;
  for (int b = 0; b < 256; ++b) {
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char byte = static_cast<char>(b);
    char* in = &byte;
    std::size_t in_left = 1;
    char out[16];
    char* op = out;
    std::size_t out_left = sizeof out;
    table[b] = 0xFFFD;
    if (::iconv(cd, &in, &in_left, &op, &out_left) == static_cast<std::size_t>(-1)) continue;
    ::iconv(cd, nullptr, nullptr, &op, &out_left);
    // The flush brings out a character the converter was holding back. Only exactly one UTF-32
    // unit counts; any other amount leaves the entry at U+FFFD.
    if (op - out == 4) {
      std::uint32_t r;
      std::memcpy(&r, out, 4);
      table[b] = static_cast<char32_t>(r);
    }
  }
  ::iconv_close(cd);
  return table;
}

EncodingPtr TableEncoding(const std::array<char32_t, 256>& table) { return std::make_shared<TableEnc>(table); }

}  // namespace keelson::reader::readfile::encoding::detail
