/*
 * Holds the encoded field texts in one process-wide store and decodes them only when they are
 * asked for. SetFields files a text under the store's mutex; GetFields copies an application's
 * texts out under the same mutex and decodes them after releasing it. Decoding is a strict Base64
 * check followed by an inflate with bounded output, and EncodeData is the reverse path. Failures
 * travel back as error results, and the first one ends a request.
 */
#include "keelson/asset/asset.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/base64/base64.h"

namespace keelson::asset {

namespace {

// Bounds the output, not the input, since a small stream can inflate to about a thousand times its
// size.
constexpr std::size_t kMaxInflated = 64 << 20;

// drift -> priority -> name -> encoded asset
using Registry = std::map<std::string, std::map<Priority, std::map<std::string, std::string, std::less<>>>, std::less<>>;

// mu guards reg; hold it for every access.
struct Store {
  std::mutex mu;
  Registry reg;
};

Store& store() {
  // Never deleted, so code that runs during static initialisation or destruction still finds a
  // live store.
  static Store* s = new Store();  // lives for the whole process
  return *s;
}

// Gives the six-bit value of a character of the standard alphabet, or -1 for any other, '='
// included.
int Value64(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// EVP_DecodeBlock neither refuses bad padding nor tells how much of its
// output is padding, so the text is checked here first.
base::Result<std::string> DecodeBase64(std::string_view in) {
  // Reports where the incomplete last group starts: 10 characters give byte 8.
  if (in.size() % 4 != 0) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", in.size() / 4 * 4));
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // Padding may fill only the last two places, and without a gap: "ab=c" fails at byte 2 and
      // "a===" at byte 1.
      const bool tail = i + 2 >= in.size() && (i + 1 == in.size() || in[i + 1] == '=');
      if (!tail) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", i));
      ++pad;
      continue;
    }
    if (Value64(c) < 0 || pad > 0) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", i));
  }
  // The bits a padded group leaves over must be zero.
  if (pad > 0) {
    // The last character before the padding. One pad leaves two unused bits, two pads leave four.
    // In "eJx=" the x is 49, binary 110001, whose low bits 01 are refused, while w, 48, passes.
    const int last = Value64(static_cast<unsigned char>(in[in.size() - pad - 1]));
    if ((pad == 1 && (last & 0x3) != 0) || (pad == 2 && (last & 0xf) != 0)) {
      return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", in.size() - pad - 1));
    }
  }
  std::string out(in.size() / 4 * 3, '\0');
  if (in.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return base::Unexpected("illegal base64 data");
  // EVP_DecodeBlock counts padding as zero bytes: "eJw=" gives 3, cut here to 2.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

base::Result<std::string> Inflate(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Unexpected("zlib: cannot initialise");
  // Frees the zlib state on every return below.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // Checked after each buffer of 16 KiB and before the end of the stream is accepted, so out
    // passes the limit by at most one buffer.
    if (out.size() > kMaxInflated) return base::Unexpected("zlib: inflated asset exceeds 64 MiB");
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR) {
      // msg may be null, as when a dictionary is needed, hence the fallback text.
      return base::Unexpected(zs.msg != nullptr && std::string_view(zs.msg) == "incorrect header check"
                                  ? std::string("zlib: invalid header")
                                  : base::Sprintf("zlib: %s", zs.msg != nullptr ? zs.msg : "invalid data"));
    }
    if (rc == Z_MEM_ERROR) return base::Unexpected("zlib: out of memory");
    // No progress with an empty output buffer and no input left means that the stream is cut
    // short. Empty input ends here as well.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return base::Unexpected("unexpected EOF");
  }
}

}  // namespace

base::Status SetFields(std::string_view drift, std::string_view name, Priority p,
                       const std::function<std::string()>& asset) {
  // Called before the lock is taken, so a callback that uses the store itself does not deadlock.
  std::string text = asset();
  Store& s = store();
  std::lock_guard lock(s.mu);
  s.reg[std::string(drift)][p].insert_or_assign(std::string(name), std::move(text));
  return {};
}

base::Result<std::optional<std::string>> GetFields(std::string_view drift) {
  Store& s = store();
  // Copies, so that the slow decoding runs without the lock and a later registration cannot change
  // the texts meanwhile.
  std::vector<std::string> encoded;
  {
    std::lock_guard lock(s.mu);
    auto app = s.reg.find(drift);
    if (app == s.reg.end()) return std::optional<std::string>();
    // Both maps iterate in ascending key order, which gives the promised order without a sort.
    for (const auto& [p, names] : app->second) {
      for (const auto& [name, data] : names) encoded.push_back(data);
    }
  }
  std::string out;
  for (const std::string& data : encoded) {
    auto text = DecodeData(data);
    if (!text) return base::Unexpected(text.error());
    out += *text;
  }
  return std::optional<std::string>(std::move(out));
}

base::Result<std::string> DecodeData(std::string_view data) {
  auto raw = DecodeBase64(data);
  if (!raw) return base::Unexpected(raw.error());
  return Inflate(*raw);
}

std::string EncodeData(std::string_view text) {
  // The upper bound for this length, so compress2 has enough room; it then sets size to the length
  // really written.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION);
  z.resize(size);
  return platform::base64::Encode(z);
}

}  // namespace keelson::asset
