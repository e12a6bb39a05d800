/*
 * Tests decryption, error collection, log stream names and the token table through their public
 * functions. Decryption is checked two ways: against cipher texts that a Python script makes
 * afresh on each run, and against one fixed vector that needs no Python. The bad inputs are
 * compared by their full error text, which pins the order of the checks as well.
 */
#include "keelson/outputs/outil/outil.h"

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::outputs::outil {
namespace {

constexpr const char* kUnPad = "unPad error. This could happen when incorrect encryption key is used";

// Clear text "s3cret-pass" under the key text "task-1", IV 00 01 .. 0f.
constexpr const char* kVector = "AAECAwQFBgcICQoLDA0ODxG2mNT5L4CZHDnfNY4MZ4k=";

// Runs script through the shell and returns its standard output. The script is wrapped in single
// quotes, so it must contain none itself. A failed start or a non-zero exit gives the empty text,
// the same as no output.
std::string RunPython(const std::string& script) {
  const std::string cmd = "/usr/bin/python3 -c '" + script + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  if (pclose(p) != 0) return "";
  return out;
}

// The key derivation, padding and cipher mode are written out again in Python, so a mistake shared
// by an encrypter and decrypter in this code could not hide. Random IVs and one random clear text
// vary the data between runs.
TEST(CFBDecrypt, ReadsWhatAnIndependentEncrypterWrote) {
  // One line per case: key text, clear text (hex), cipher text; some cipher
  // texts lose their "=" padding, as configurations often do.
  const std::string out = RunPython(R"PY(
import base64, hashlib, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
cases = [("task-1", b"p"), ("task-1", b"x" * 15), ("kro-token", b"y" * 16), ("k", b"z" * 17),
         ("task-2", "pässwörd ✓".encode()), ("task-3", os.urandom(40))]
for i, (k, clear) in enumerate(cases):
    key = hashlib.sha384(k.encode()).digest()[16:32]
    p = padding.PKCS7(128).padder()
    iv = os.urandom(16)
    e = Cipher(algorithms.AES(key), modes.CFB(iv)).encryptor()
    text = base64.urlsafe_b64encode(iv + e.update(p.update(clear) + p.finalize()) + e.finalize()).decode()
    if i % 2: text = text.rstrip("=")
    print(k, clear.hex(), text)
)PY");
  // A missing interpreter or module is no failure of the decrypter, so the test is skipped; an
  // error within the script ends here too.
  if (out.empty()) GTEST_SKIP() << "/usr/bin/python3 with cryptography is not available";
  std::istringstream lines(out);
  std::string key, clear_hex, text;
  int n = 0;
  // Fields are split at white space, which is why the clear text travels as hex and why no case
  // may have an empty one.
  while (lines >> key >> clear_hex >> text) {
    std::string clear;
    // Two hex digits make one byte: "70" becomes 0x70, the letter p.
    for (std::size_t i = 0; i + 1 < clear_hex.size(); i += 2) {
      clear += static_cast<char>(std::stoi(clear_hex.substr(i, 2), nullptr, 16));
    }
    auto got = CFBDecrypt(text, key);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(*got, clear) << text;
    ++n;
  }
  // Without this count, a line that failed to parse would end the loop early and the test would
  // still pass.
  EXPECT_EQ(n, 6);
}

// Each row fails at a different point or for a different reason, from the empty text through
// length and alphabet to the padding. In "AAAA+AAA" the '+' belongs to standard base64 only, and
// in "AA=A" a data character follows the padding.
TEST(CFBDecrypt, BadInputFailsWithItsReason) {
  struct Case {
    std::string text;
    const char* key;
    const char* want;
  } cases[] = {
      {"", "k", "The text length should not be zero. "},
      // 22 characters get "==" and decode to one block; 23 get "=" and
      // decode to 17 bytes.
      {std::string(22, 'A'), "k", "decoded message is shorter than two blocks"},
      {std::string(23, 'A'), "k", "blockSize must be multiple of decoded message length"},
      {std::string(54, 'A'), "k", "blockSize must be multiple of decoded message length"},  // 40 bytes
      {"\n\n\n\n", "k", "decoded message is shorter than two blocks"},
      {"AAAA+AAA", "k", "illegal base64 data at input byte 4"},
      {"AA=A", "k", "illegal base64 data at input byte 3"},
      {kVector, "wrong-key", kUnPad},
      // The last byte decrypts to 12 under this key: a check of that byte
      // alone would hand back four bytes of garbage as the password.
      {kVector, "wrong-5", kUnPad},
  };
  for (const auto& c : cases) {
    auto got = CFBDecrypt(c.text, c.key);
    ASSERT_FALSE(got) << c.text << " under " << c.key;
    EXPECT_EQ(got.error().Text(), c.want) << c.text << " under " << c.key;
  }
  // The same vector opens under its own key, so the two wrong-key rows fail because of the key and
  // not the data.
  EXPECT_EQ(CFBDecrypt(kVector, "task-1").value(), "s3cret-pass");
  // With an empty key the text comes back before any decoding, even though '%' and spaces are not
  // base64.
  EXPECT_EQ(CFBDecrypt("%% not base64", "").value(), "%% not base64");
}

TEST(PutErrNX, KeepsOneFailurePerText) {
  ErrorList list = PutErrNX({}, base::Error("timeout"));
  list = PutErrNX(list, base::Error("timeout"));  // another object, same text
  EXPECT_EQ(list.Errors().size(), 1u);
  EXPECT_EQ(list.Text(), "1 error: timeout");
  list = PutErrNX(list, base::Error("refused", base::Error("no route")));
  ASSERT_EQ(list.Errors().size(), 2u);
  // The text of an error includes its cause, so "refused: no route" is what later errors would be
  // compared with.
  EXPECT_EQ(list.Err()->Text(), "2 errors: timeout; refused: no route");
  EXPECT_FALSE(ErrorList{}.Err());
}

// An empty pod name keeps its place between the underscores, whereas a missing or numeric one
// empties the whole result.
TEST(GetLogStreamInDaemonSet, NamespacePodAndContainer) {
  auto meta = [](base::Value tags) {
    common::MapStr m;
    (void)m.Put("meta_tags", std::move(tags));
    return m;
  };
  const base::ValueMap full{{"pod_namespace", "ns"}, {"pod_name", "web-1"}, {"container_name", "app"}};
  struct Case {
    common::MapStr metadata;
    const char* want;
  } cases[] = {
      {meta(full), "ns_web-1_app"},
      {meta(base::ValueMap{{"pod_namespace", "ns"}, {"pod_name", ""}, {"container_name", "app"}}), "ns__app"},
      {meta(base::ValueMap{{"pod_namespace", "ns"}, {"pod_name", "web-1"}}), ""},
      {meta(base::ValueMap{{"pod_namespace", "ns"}, {"pod_name", 7}, {"container_name", "app"}}), ""},
      {meta("ns_web-1_app"), ""},
      {common::MapStr(), ""},
      {common::MapStr(nullptr), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetLogStreamInDaemonSet(c.metadata), c.want) << c.metadata.String();
}

TEST(GetUserToken, ReadsTheInstalledTable) {
  // Relies on no earlier test in this process having left a table installed.
  EXPECT_EQ(GetUserToken("task-1"), "");
  struct Table final : KroTokenTable {
    std::map<std::string, std::string, std::less<>> tokens{{"task-1", "tok-1"}};
    std::string Lookup(std::string_view id) const override {
      auto it = tokens.find(id);
      return it == tokens.end() ? "" : it->second;
    }
  };
  SetKroTokenTable(std::make_shared<Table>());
  EXPECT_EQ(GetUserToken("task-1"), "tok-1");
  EXPECT_EQ(GetUserToken("task-2"), "");
  // The table is process-wide, so it is removed again for whatever runs next; this also covers
  // installing null.
  SetKroTokenTable(nullptr);
  EXPECT_EQ(GetUserToken("task-1"), "");
}

}  // namespace
}  // namespace keelson::outputs::outil
