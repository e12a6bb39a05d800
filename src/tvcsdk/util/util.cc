/*
 * Provides percent-encoding, MD5 and HMAC-SHA256 texts, UUIDs and UTC date text. The functions
 * keep no state between calls: the lookup tables are constants, and an MD5 object lives for one
 * call. The MD5 functions follow one path, feeding bytes through Update, calling Final once and
 * rendering the digest with Base64 or Hex.
 */
#include "tvcsdk/util/util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "keelson/common/util.h"
#include "platform/base64/base64.h"

namespace tvcsdk::util {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Built at compile time with one entry for each byte value, so the test depends on no locale.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['_'] = t['.'] = t['~'] = true;
  return t;
}();

// Two digits per byte, high half first: 0x5B gives "5b".
std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kLowerHex[p[i] >> 4];
    out[2 * i + 1] = kLowerHex[p[i] & 0xF];
  }
  return out;
}

std::string Base64(const unsigned char* p, std::size_t n) {
  return platform::base64::Encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// An MD5 digest over pieces; EVP_MD_CTX is the interface OpenSSL 3 keeps.
class MD5 {
 public:
  MD5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~MD5() { EVP_MD_CTX_free(ctx_); }
  // The object owns ctx_ and frees it, so a copy would free it twice.
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  // Ends the digest: neither Update nor a second Final may follow on the same object.
  std::array<unsigned char, 16> Final() {
    std::array<unsigned char, 16> d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &n);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Days since 1970-01-01 to the proleptic Gregorian calendar (H. Hinnant's
// civil_from_days), exact over the whole 64-bit range used here.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March and the leap day comes last. Day 0 of
  // 1970 becomes 719468: era 4, doe 135080, yoe 369, y 1969, doy 306, mp 10, and so January 1,
  // with the year raised to 1970 at the end.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so a negative z is
  // lowered first: -1 gives era -1 and doe 146096, the last day of that era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; 153 is the length of the five months March to July, a pattern
  // that repeats from August.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so the calendar year is
  // one higher.
  if (m <= 2) ++y;
}

}  // namespace

void AppendUriEncoded(std::string& out, std::string_view text, bool encode_slash) {
  for (const char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 could index the table with a
    // negative number.
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c] || (c == '/' && !encode_slash)) {
      out += ch;
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
}

std::string UriEncode(std::string_view text, bool encode_slash) {
  std::string out;
  // A starting size only: each escaped byte adds two characters, so this covers a quarter of the
  // bytes being escaped.
  out.reserve(text.size() + text.size() / 2);
  AppendUriEncoded(out, text, encode_slash);
  return out;
}

// Bytes outside A-Z must match exactly, including those of multi-byte characters.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HmacSha256Hex(std::string_view key, std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &n);
  // n is the digest length HMAC reports, 32 bytes here, not the size of the buffer.
  return Hex(md, n);
}

base::Result<std::string> CalculateContentMD5(base::ByteSource& reader, std::int64_t size) {
  MD5 md5;
  std::array<char, 32 * 1024> buf;
  std::int64_t left = size;
  while (left > 0) {
    // Never asks for more than is left, so bytes after size stay unread in the reader. A size of 0
    // or less reads nothing and gives the MD5 of empty input.
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size()));
    base::IoResult r = reader.Read(std::span<char>(buf.data(), want));
    md5.Update(std::string_view(buf.data(), r.n));
    left -= static_cast<std::int64_t>(r.n);
    // Bytes that arrive together with an error are counted first; if they complete size, the error
    // is ignored.
    if (left > 0 && r.err) return base::Unexpected(base::Errorf("calculate content-md5 occurs error: %v", *r.err));
    // A read of nothing without an error is taken as end of input; otherwise the loop might never
    // finish.
    if (left > 0 && r.n == 0) return base::Unexpected(base::Errorf("calculate content-md5 occurs error: %v", base::ErrEOF()));
  }
  const auto d = md5.Final();
  return Base64(d.data(), d.size());
}

std::string ContentMD5(std::string_view bytes) {
  MD5 md5;
  md5.Update(bytes);
  const auto d = md5.Final();
  return Base64(d.data(), d.size());
}

std::string MD5Hex(std::string_view bytes) {
  MD5 md5;
  md5.Update(bytes);
  const auto d = md5.Final();
  return Hex(d.data(), d.size());
}

std::string NewUUID() {
  for (;;) {
    if (auto u = keelson::common::UUID::NewV4()) return u->String();
    // The source fails only while the kernel's pool is not ready or on an
    // interrupted call; both pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string NewRequestId() { return NewUUID(); }

std::int64_t NowUTCSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string FormatISO8601Date(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: -1 becomes day -1 with
  // 86399 seconds, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  // A remainder of 11045 seconds gives 3 hours, 184 % 60 = 4 minutes and 5 seconds.
  const int hh = static_cast<int>(rem / 3600), mm = static_cast<int>(rem / 60 % 60), ss = static_cast<int>(rem % 60);
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, m, d, hh, mm, ss);
}

}  // namespace tvcsdk::util
