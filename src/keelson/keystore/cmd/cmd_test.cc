/*
 * Runs the keystore commands against real files in a temporary directory and checks the exact
 * console text and the keys left behind. Open builds a new FileKeystore on the same path, so what
 * it shows came from the file and not from an earlier object's memory. Term supplies the
 * operator's input in advance and clears the captured output, so a check of out_ covers what was
 * printed since the last Term call.
 */
#include "keelson/keystore/cmd/cmd.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace keelson::keystore::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// Each test starts with a directory that has no keystore file, so the first Open yields an empty
// store.
class KeystoreCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/keystore_cmd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/skerry.keystore";
  }
  void TearDown() override {
    if (in_ >= 0) ::close(in_);
    fs::remove_all(dir_);
  }
  // A fresh keystore object on the file, as each command invocation opens.
  std::shared_ptr<FileKeystore> Open() { return *NewFileKeystoreWithPassword(path_, SecureString("pw")); }
  // The input must fit in the pipe's buffer, since nothing reads while it is written. Closing the
  // write end lets the reader meet end of input after the last byte. The returned reference holds
  // until the next call, which replaces the terminal.
  common::terminal::Terminal& Term(std::string_view input) {
    if (in_ >= 0) ::close(in_);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    in_ = fds[0];
    out_.str("");
    term_ = std::make_unique<common::terminal::Terminal>(in_, out_);
    return *term_;
  }
  std::vector<std::string> Keys() { return *Open()->List(); }

  std::string dir_, path_;
  // Negative means that no pipe is open yet; otherwise this is the read end, closed by the next
  // Term or by TearDown.
  int in_ = -1;
  std::ostringstream out_;
  // Declared after out_, so it is destroyed before the stream it writes to.
  std::unique_ptr<common::terminal::Terminal> term_;
};

TEST_F(KeystoreCmdTest, CreateAsksBeforeReplacing) {
  ASSERT_TRUE(Create(*Open(), false, "skerry", Term("")));
  EXPECT_EQ(out_.str(), "Created skerry keystore\n");
  {
    auto ks = Open();
    ASSERT_TRUE(ks->Store("a", "1"));
    ASSERT_TRUE(ks->Save());
  }
  // A bare line break takes the default answer, no; Create still returns success.
  ASSERT_TRUE(Create(*Open(), false, "skerry", Term("\n")));
  EXPECT_EQ(out_.str(), "A keystore already exists, Overwrite? [y/N]: Exiting without creating keystore.\n");
  EXPECT_THAT(Keys(), UnorderedElementsAre("a"));
  ASSERT_TRUE(Create(*Open(), true, "skerry", Term("")));
  EXPECT_TRUE(Keys().empty()) << "force replaces without asking";
}

TEST_F(KeystoreCmdTest, AddFromStdinKeepsTheLineBreak) {
  ASSERT_TRUE(Create(*Open(), false, "skerry", Term("")));
  // The padded "  K " must be stored as "K", which the next lookup proves.
  ASSERT_TRUE(Add(*Open(), std::vector<std::string>{"  K "}, true, false, Term("secret\n")));
  EXPECT_EQ(out_.str(), "Successfully updated the keystore\n");
  EXPECT_EQ(Open()->Retrieve("K")->Get(), "secret\n");

  // Without force an existing key is refused before the new value is read.
  auto again = Add(*Open(), std::vector<std::string>{"K"}, true, false, Term("other"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "the settings K already exist in the keystore use `--force` to replace it");
  ASSERT_TRUE(Add(*Open(), std::vector<std::string>{"K"}, true, true, Term("other")));
  EXPECT_EQ(Open()->Retrieve("K")->Get(), "other");
}

TEST_F(KeystoreCmdTest, AddPromptsAndArgumentErrors) {
  auto declined = Add(*Open(), std::vector<std::string>{"K"}, false, false, Term("n\n"));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().Text(), "exiting without creating keystore");
  // Declining must not leave even an empty keystore file.
  EXPECT_FALSE(fs::exists(path_));

  // One pipe serves two reads: "y" answers the question and "value" becomes the secret, here
  // without its line break.
  ASSERT_TRUE(Add(*Open(), std::vector<std::string>{"K"}, false, false, Term("y\nvalue\n")));
  EXPECT_EQ(out_.str(),
            "The keystore does not exist. Do you want to create it? [y/N]: Created keystore\n"
            "Enter value for K: \nSuccessfully updated the keystore\n");
  EXPECT_EQ(Open()->Retrieve("K")->Get(), "value");

  ASSERT_TRUE(Add(*Open(), std::vector<std::string>{"K"}, false, false, Term("no\n")));
  EXPECT_EQ(out_.str(), "Setting K already exists, Overwrite? [y/N]: Exiting without modifying keystore.\n");

  EXPECT_EQ(Add(*Open(), {}, false, false, Term("")).error().Text(), "failed to create the secret: no key provided");
  // The argument count is checked before the keystore or the input is touched, so neither "a" nor
  // "b" is stored.
  EXPECT_EQ(Add(*Open(), std::vector<std::string>{"a", "b"}, true, false, Term("x")).error().Text(),
            "could not create secret for: [a b], you can only provide one key per invocation");
  EXPECT_THAT(Keys(), UnorderedElementsAre("K"));
}

TEST_F(KeystoreCmdTest, RemoveStopsAtAnUnknownKey) {
  auto missing = Remove(*Open(), std::vector<std::string>{"a"}, Term(""));
  EXPECT_EQ(missing.error().Text(), "the keystore doesn't exist. Use the 'create' command to create one");
  ASSERT_TRUE(List(*Open(), Term("")));
  EXPECT_EQ(out_.str(), "") << "list on a missing keystore prints nothing";

  {
    // No Create is needed first: Store marks the store as changed and Save then makes the file.
    auto ks = Open();
    ASSERT_TRUE(ks->Store("a", "1"));
    ASSERT_TRUE(ks->Store("b", "2"));
    ASSERT_TRUE(ks->Save());
  }
  // The removal of "a" is saved before "missing" stops the loop, so "b" is the one key left.
  auto r = Remove(*Open(), std::vector<std::string>{"a", "missing", "b"}, Term(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not find key 'missing' in the keystore");
  EXPECT_EQ(out_.str(), "successfully removed key: a\n");
  EXPECT_THAT(Keys(), UnorderedElementsAre("b"));
  EXPECT_EQ(Remove(*Open(), {}, Term("")).error().Text(), "you must supply at least one key to remove");

  ASSERT_TRUE(List(*Open(), Term("")));
  EXPECT_EQ(out_.str(), "b\n");
}

TEST_F(KeystoreCmdTest, EmptyPassPhraseWarnsOnTheConsole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  std::ostringstream out, err;
  // Builds its own terminal because Term gives no access to the error stream.
  common::terminal::Terminal t(fds[0], out, err);
  auto open = *NewFileKeystoreWithPassword(path_, SecureString(""));
  ASSERT_TRUE(Create(*open, false, "skerry", t));
  EXPECT_EQ(out.str(), "Created skerry keystore\n");
  EXPECT_THAT(err.str(), ::testing::HasSubstr("anyone who has the file can read its secrets"));
  err.str("");
  // The file was sealed under the empty pass phrase, so Open, which uses "pw", would fail to
  // decrypt it.
  fs::remove(path_);
  ASSERT_TRUE(Create(*Open(), true, "skerry", t));
  EXPECT_EQ(err.str(), "") << "a pass phrase is set";
  ::close(fds[0]);
}

}  // namespace
}  // namespace keelson::keystore::cmd
