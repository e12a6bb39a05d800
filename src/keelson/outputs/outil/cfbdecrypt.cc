/*
 * Turns an encrypted configuration text back into clear text in four steps: derive the key, decode
 * the base64, decrypt, strip the padding. CFBDecrypt drives the steps and the file-local helpers
 * share no state, so each call stands alone. The first failing step ends the call with its own
 * error. CFB decryption has no notion of a wrong key, so the padding check at the end is what
 * reports one.
 */
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

#include "base/format.h"
#include "keelson/outputs/outil/outil.h"

namespace keelson::outputs::outil {
namespace {

constexpr std::size_t kBlock = 16;

// RFC 4648 section 5 alphabet with padding; line breaks are skipped.
base::Result<std::string> decodeBase64URL(std::string_view in) {
  // Returns the 6-bit value of a character, or -1 outside the alphabet; '+' and '/' of standard
  // base64 therefore fail.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4];
  int n = 0;
  int pad = 0;
  // Remembers where the current group of four began, so that input ending inside a group is
  // reported at the group's start.
  std::size_t quad_start = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (n == 0) quad_start = i;
    // pad keeps its count after a padded group is complete, so only line breaks may follow it.
    if (pad > 0 && n == 0) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", i));
    if (c == '=') {
      // Padding can stand only in the third or fourth place, since a single character holds too
      // few bits for a byte.
      if (n < 2) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", i));
      ++pad;
      quad[n++] = 0;
    } else {
      const int v = value(c);
      if (v < 0 || pad > 0) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", i));
      quad[n++] = v;
    }
    if (n == 4) {
      // Four 6-bit values make 24 bits: 0, 0, 4, 2 give 0x000102, hence bytes 00 01 02. One '='
      // drops the last byte, two drop the last two.
      const std::uint32_t bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>(bits >> 16);
      if (pad < 2) out += static_cast<char>(bits >> 8);
      if (pad < 1) out += static_cast<char>(bits);
      n = 0;
    }
  }
  if (n != 0) return base::Unexpected(base::Sprintf("illegal base64 data at input byte %d", quad_start));
  return out;
}

std::array<unsigned char, kBlock> getKey(std::string_view keyText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(keyText.data(), keyText.size(), digest, &len, EVP_sha384(), nullptr);
  std::array<unsigned char, kBlock> key;
  std::copy(digest + 16, digest + 32, key.begin());
  return key;
}

const base::Error& errUnPad() {
  static const base::Error e("unPad error. This could happen when incorrect encryption key is used");
  return e;
}

// Full PKCS#7 check: a wrong key must fail rather than yield a wrong text.
base::Status unPad(std::string& data) {
  if (data.empty()) return base::Unexpected(errUnPad());
  const std::size_t n = static_cast<unsigned char>(data.back());
  // n may equal the whole size: clear text that fills its blocks carries one extra block of
  // sixteen 16s, and empty clear text consists of that block alone.
  if (n < 1 || n > kBlock || n > data.size()) return base::Unexpected(errUnPad());
  for (std::size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return base::Unexpected(errUnPad());
  }
  data.resize(data.size() - n);
  return {};
}

}  // namespace

base::Result<std::string> CFBDecrypt(std::string_view text, std::string_view keyText) {
  // Tested before the empty text, so an empty text without a key is returned and is no error.
  if (keyText.empty()) return std::string(text);
  if (text.empty()) return base::Unexpected(base::Error("The text length should not be zero. "));

  const auto key = getKey(keyText);
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  auto decoded = decodeBase64URL(padded);
  if (!decoded) return base::Unexpected(std::move(decoded.error()));
  if (decoded->size() % kBlock != 0) {
    return base::Unexpected(base::Error("blockSize must be multiple of decoded message length"));
  }
  // The least valid message is the IV plus one block, because padding adds at least one byte. This
  // also stops input made only of line breaks, which decodes to 0 bytes and passes the
  // multiple-of-16 test.
  if (decoded->size() < 2 * kBlock) {
    return base::Unexpected(base::Error("decoded message is shorter than two blocks"));
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* iv = reinterpret_cast<const unsigned char*>(decoded->data());
  // Decrypts in place behind the IV; CFB output is as long as its input, so the buffer suffices.
  auto* body = reinterpret_cast<unsigned char*>(decoded->data() + kBlock);
  const int body_len = static_cast<int>(decoded->size() - kBlock);
  int out_len = 0;
  int final_len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, key.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), body, &out_len, body, body_len) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), body + out_len, &final_len) != 1) {
    return base::Unexpected(base::Error("AES-128-CFB decryption failed"));
  }
  std::string clear(decoded->data() + kBlock, static_cast<std::size_t>(out_len + final_len));
  if (auto st = unPad(clear); !st) return base::Unexpected(std::move(st.error()));
  return clear;
}

}  // namespace keelson::outputs::outil
