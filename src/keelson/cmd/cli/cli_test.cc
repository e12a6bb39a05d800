#include "keelson/cmd/cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace keelson::cmd::cli {
namespace {

TEST(ReadPasswordTest, TerminalLineIsReadWithoutEchoAndEchoComesBack) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* out = std::tmpfile();
  base::Result<std::string> pw;
  std::thread reader([&] { pw = ReadPassword(slave, out, "Enter password: "); });
  // Type the secret once the reader has switched echo off.
  for (int i = 0; i < 500; ++i) {
    termios t{};
    if (::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(::write(master, "s3cret\n", 7), 7);
  reader.join();
  ASSERT_TRUE(pw) << pw.error().Text();
  EXPECT_EQ(*pw, "s3cret");

  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u) << "echo is restored";
  // Nothing of the secret was echoed back to the terminal.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[64];
  const ssize_t n = ::read(master, buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0).find("s3cret"), std::string::npos);

  std::rewind(out);
  char printed[64] = {};
  std::fread(printed, 1, sizeof(printed) - 1, out);
  EXPECT_STREQ(printed, "Enter password: \n");
  std::fclose(out);
  ::close(master);
  ::close(slave);
}

TEST(ReadPasswordTest, PipeIsReadPlainlyAndEndOfInputIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "a b\r\nrest", 9), 9);
  ::close(fds[1]);
  std::FILE* out = std::tmpfile();
  auto pw = ReadPassword(fds[0], out, "");
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "a b\r");
  EXPECT_EQ(*ReadPassword(fds[0], out, ""), "rest");
  auto eof = ReadPassword(fds[0], out, "");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().Text(), "reading password input: EOF");
  std::fclose(out);
  ::close(fds[0]);
}

TEST(PasswordSourcesTest, Env) {
  const auto& env = PasswordSources().at("env");
  ::setenv("SKERRY_TEST_PW", "from-env", 1);
  EXPECT_EQ(*env("SKERRY_TEST_PW"), "from-env");
  ::unsetenv("SKERRY_TEST_PW");
  EXPECT_EQ(env("SKERRY_TEST_PW").error().Text(), "environment variable SKERRY_TEST_PW does not exist");
  EXPECT_EQ(env("").error().Text(), "environment variable name is needed when using env: password method");
  EXPECT_TRUE(PasswordSources().contains("stdin"));
}

}  // namespace
}  // namespace keelson::cmd::cli
