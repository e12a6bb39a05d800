/*
 * Drives a file-backed keystore from creation to reopening and checks its bytes on disk, its error
 * texts and its file modes. The usual path is open, Store, Save, then a second open that has to
 * decrypt what the first one wrote. Damaged content and things that are no regular file are put at
 * the same path to see how opening refuses them. A Python program acts as a second implementation
 * of the format, so that writer and reader cannot merely agree with each other.
 */
#include "keelson/keystore/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testpaths.h"
#include "keelson/logp/capture.h"

namespace keelson::keystore {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class KeystoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/keystore_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/skerry.keystore";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
  // Runs the command and gives its standard output; fails the test on a
  // non-zero exit.
  static std::string Run(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  }
  // The arguments are pasted unquoted into a shell command, so a caller has to quote what the
  // shell would otherwise split or drop.
  std::string Peer(const std::string& args) {
    return Run("/usr/bin/python3 " + base::testpaths::InPackage("testdata/peer.py") + " " + args);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeystoreTest, MissingFileOpensEmpty) {
  auto ks = NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_FALSE((*ks)->IsPersisted());
  EXPECT_TRUE((*ks)->List()->empty());
  // Opening succeeds without a file; the missing key shows up only at Retrieve, where Is checks
  // the kind of error and Text its wording.
  auto r = (*ks)->Retrieve("k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrKeyDoesntExists()));
  EXPECT_EQ(r.error().Text(), "cannot retrieve the key");
}

TEST_F(KeystoreTest, StoreSaveReopenAndNoOldCopy) {
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(ks->Store("a", "one\n"));
  EXPECT_EQ(ks->Retrieve("a")->Get(), "one\n");
  EXPECT_FALSE(fs::exists(path_)) << "Store must not write";
  ASSERT_TRUE(ks->Save());
  const std::string first = Read(path_);
  ASSERT_TRUE(ks->Store("b", ""));
  ASSERT_TRUE(ks->Save());
  const std::string second = Read(path_);
  EXPECT_NE(first, second);
  EXPECT_FALSE(fs::exists(path_ + ".old"));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  auto again = NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_THAT(*(*again)->List(), UnorderedElementsAre("a", "b"));
  EXPECT_EQ((*again)->Retrieve("a")->Get(), "one\n");
  EXPECT_EQ((*again)->Retrieve("b")->Get(), "");

  // Nothing changed: nothing written.
  ASSERT_TRUE((*again)->Save());
  // Equal bytes prove that no write took place, because even saving the same secrets again changes
  // the file, as SameSecretsGiveDifferentFiles shows.
  EXPECT_EQ(Read(path_), second);
}

TEST_F(KeystoreTest, SameSecretsGiveDifferentFiles) {
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(ks->Store("a", "x"));
  ASSERT_TRUE(ks->Save());
  const std::string first = Read(path_);
  // Storing an equal value still counts as a change; otherwise the next Save would write nothing
  // and the bytes would stay the same.
  ASSERT_TRUE(ks->Store("a", "x"));
  ASSERT_TRUE(ks->Save());
  EXPECT_NE(Read(path_), first);
}

TEST_F(KeystoreTest, StaleTemporaryFileNeedsOverride) {
  Write(path_ + ".tmp", "partial");
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  // With false, a temporary file that is already there makes Create fail, and neither that file
  // nor the keystore path is touched.
  auto st = ks->Create(false);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("cannot open file to save the keystore to '" + path_ + "'"));
  EXPECT_EQ(Read(path_ + ".tmp"), "partial");
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(ks->Create(true)) << "override takes the stale file over";
  EXPECT_TRUE(ks->IsPersisted());
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(KeystoreTest, DamagedFiles) {
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(ks->Store("a", "x"));
  ASSERT_TRUE(ks->Save());
  std::string good = Read(path_);
  std::string flipped = good;
  // One base64 digit is swapped for a different one: 'A' becomes 'B', and another character
  // becomes 'A'. The text still decodes, so the failure has to come from authenticating the data
  // and not from the base64 step.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name, content, password, want;
  };
  // "v1AAAAAAAA" is valid base64 after the tag but decodes to only 6 bytes, too few for what
  // decryption needs, whereas "v1@@@@" already fails to decode. A wrong pass phrase and a damaged
  // byte give the same message, since authentication cannot tell them apart.
  const Case cases[] = {
      {"tag only", "v1", "pw", "corrupt or empty keystore"},
      // What the file holds instead is never echoed.
      {"empty", "", "pw", "keystore format doesn't match expected version: 'v1'"},
      {"other version", "v2abc", "pw", "keystore format doesn't match expected version: 'v1'"},
      {"short block", "v1" + std::string("AAAAAAAA"), "pw",
       "could not decrypt the keystore: missing information in the file for decrypting the keystore"},
      {"bad base64", "v1@@@@", "pw",
       "could not decrypt the keystore: could not read all the data from the encrypted file, error: illegal base64 data"},
      {"wrong pass phrase", good, "other",
       "could not decrypt the keystore: could not decrypt keystore data: cipher: message authentication failed"},
      {"damaged", flipped, "pw",
       "could not decrypt the keystore: could not decrypt keystore data: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    Write(path_, c.content);
    auto r = NewFileKeystoreWithPassword(path_, SecureString(c.password));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), path_ + ": " + c.want) << c.name;
  }
  // Through a link to a file that is no keystore: named, never shown.
  Write(dir_ + "/other", "hx-content");
  // create_symlink fails when the name already exists, so the file from the last case has to go
  // first.
  fs::remove(path_);
  fs::create_symlink(dir_ + "/other", path_);
  auto r = NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), path_ + ": keystore format doesn't match expected version: 'v1'");
}

// The directory around the keystore is closed to all but its owner when a
// keystore is saved there or found there.
TEST_F(KeystoreTest, TheDirectoryIsTheOwnersAlone) {
  auto mode = [&] { return fs::status(dir_).permissions() & fs::perms::all; };
  // mkdtemp made the directory 0700, which would hide whether the keystore changes the mode. chmod
  // sets the wider mode exactly, free of the umask.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  EXPECT_EQ(mode(), fs::perms(0750));  // nothing there yet
  ASSERT_TRUE(ks->Store("a", "x"));
  ASSERT_TRUE(ks->Save());
  EXPECT_EQ(mode(), fs::perms(0700));
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(NewFileKeystoreWithPassword(path_, SecureString("pw")));
  EXPECT_EQ(mode(), fs::perms(0700));
}

// What may stand at the keystore's path instead of a keystore: each is
// refused with its path at once, a FIFO included, which no writer would
// ever open.
TEST_F(KeystoreTest, WhatIsNoKeystoreFileIsRefusedWithoutBlocking) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, path_ + " is not a regular file"},
      {"directory", [&] { fs::create_directory(path_); }, path_ + " is a directory"},
      {"too large",
       [&] {
         std::ofstream out(path_, std::ios::binary);
         out << "v1";
         // Seeking to the limit and writing one byte makes the file kMaxKeystoreFile + 1 bytes
         // long, one over the limit, without writing out the gap.
         out.seekp(kMaxKeystoreFile);
         out << 'A';
       },
       path_ + " is larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    // remove_all takes a FIFO, a directory or a file alike and accepts a missing path; mkfifo
    // would fail on a leftover entry.
    fs::remove_all(path_);
    c.make();
    auto r = NewFileKeystoreWithPassword(path_, SecureString("pw"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // Built directly because the factory has just refused this path; Package has to detect the bad
    // entry by itself, with the same text.
    auto ks = std::make_shared<FileKeystore>(path_, SecureString("pw"));
    auto packaged = ks->Package();
    ASSERT_FALSE(packaged) << c.name;
    EXPECT_EQ(packaged.error().Text(), c.want) << c.name;
  }
}

TEST_F(KeystoreTest, LineBreaksInBase64AreSkipped) {
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(ks->Store("a", "x"));
  ASSERT_TRUE(ks->Save());
  std::string data = Read(path_);
  // Breaks go in at 60, 121, 182 and so on, past the version tag. The step of 61 flips the parity,
  // so "\n" at 60 is followed by "\r\n" at 121 when the data reaches that far. size() is read
  // afresh in each round because the string grows.
  for (std::size_t i = 60; i < data.size(); i += 61) data.insert(i, i % 2 ? "\r\n" : "\n");
  Write(path_, data);
  auto r = NewFileKeystoreWithPassword(path_, SecureString("pw"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->Retrieve("a")->Get(), "x");
}

TEST(KeystoreFormat, PlaintextAndSecureString) {
  EXPECT_EQ(SerializeSecrets({{"b", "2"}, {"a<&>", "\xe2\x80\xa8"}}),
            "{\"a\\u003c\\u0026\\u003e\":{\"value\":\"4oCo\"},\"b\":{\"value\":\"Mg==\"}}\n");
  auto parsed = ParseSecrets(R"({"n":{"value":null},"e":{"value":""},"v":{"value":"eA=="}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("n"), "");
  EXPECT_EQ(parsed->at("e"), "");
  EXPECT_EQ(parsed->at("v"), "x");
  // A SecureString prints as a placeholder under these three verbs, which keeps the pass phrase
  // out of messages formatted with them.
  EXPECT_EQ(base::Sprintf("%v %s %+v", SecureString("pw"), SecureString("pw"), SecureString("pw")),
            "<SecureString> <SecureString> <SecureString>");
}

TEST_F(KeystoreTest, IndependentPeerReadsAndWrites) {
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString("s3cret"));
  ASSERT_TRUE(ks->Store("K", "secret\n"));
  ASSERT_TRUE(ks->Store("z", "<&>"));
  ASSERT_TRUE(ks->Save());
  EXPECT_EQ(Peer("decrypt " + path_ + " s3cret"),
            "{\"K\":{\"value\":\"c2VjcmV0Cg==\"},\"z\":{\"value\":\"PCY+\"}}\n");

  const std::string other = dir_ + "/peer.keystore";
  Run("echo '{\"user\": \"ann\", \"pw\": \"p@ss\"}' | /usr/bin/python3 " + base::testpaths::InPackage("testdata/peer.py") +
      " encrypt " + other + " k");
  auto opened = NewFileKeystoreWithPassword(other, SecureString("k"));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ((*opened)->Retrieve("user")->Get(), "ann");
  EXPECT_EQ((*opened)->Retrieve("pw")->Get(), "p@ss");
}

TEST_F(KeystoreTest, EmptyPassPhraseWorksAndWarns) {
  logp::Capture logs;
  auto ks = *NewFileKeystoreWithPassword(path_, SecureString(""));
  ASSERT_TRUE(ks->Create(false));
  EXPECT_THAT(logs.Messages(), ::testing::Contains(HasSubstr("without a pass phrase")));
  EXPECT_EQ(Peer("decrypt " + path_ + " ''"), "{}\n");
  EXPECT_TRUE(NewFileKeystoreWithPassword(path_, SecureString("")));
}

TEST_F(KeystoreTest, FactoryUsesSectionOrDefaultPath) {
  auto none = Factory(common::Config(), path_);
  ASSERT_TRUE(none) << none.error().Text();
  ASSERT_TRUE((*none)->Store("a", "1"));
  ASSERT_TRUE((*none)->Save());
  EXPECT_TRUE(fs::exists(path_));

  const std::string other = dir_ + "/other.keystore";
  // The section names its own path, which has to win over the default given as second argument;
  // path_ already holds the file from the first half.
  auto section = common::NewConfigFrom(std::string("path: " + other + "\npassword: pw\n"));
  ASSERT_TRUE(section);
  auto ks = Factory(*section, path_);
  ASSERT_TRUE(ks) << ks.error().Text();
  ASSERT_TRUE((*ks)->Create(true));
  EXPECT_TRUE(NewFileKeystoreWithPassword(other, SecureString("pw")));
  EXPECT_FALSE(NewFileKeystoreWithPassword(other, SecureString("")));

  auto bad = common::NewConfigFrom(std::string("path: [1, 2]\n"));
  auto r = Factory(*bad, path_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("could not read keystore configuration, err: "));
}

}  // namespace
}  // namespace keelson::keystore
