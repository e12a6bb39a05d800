/*
 * Checks Terminal against real descriptors: pipes filled beforehand for the line and yes/no reads,
 * and a pseudo-terminal for the password read, since echo exists only on a terminal. The password
 * test runs the read in a second thread and watches the terminal's own ECHO flag to know when to
 * type.
 */
#include "keelson/common/terminal/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace keelson::common::terminal {
namespace {

// A pipe preloaded with text, as piped standard input.
int Input(std::string_view text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The text must fit in the pipe's buffer, as nobody reads while it is written.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(Terminal, ReadInputKeepsTheRestForLater) {
  std::ostringstream out;
  const int fd = Input("first\r\nsecond\nrest");
  Terminal t(fd, out);
  EXPECT_EQ(t.ReadInput().value(), "first\r");
  EXPECT_EQ(t.ReadInput().value(), "second");
  EXPECT_FALSE(t.ReadInput()) << "no line feed";
  ::close(fd);
}

TEST(Terminal, PromptYesNoAnswers) {
  struct Case {
    std::string input;
    bool def;
    bool want;
  };
  // Apart from the empty answers, each default is the opposite of the wanted result, so falling
  // back to the default would fail the case.
  for (const Case& c : std::vector<Case>{{"\n", false, false},
                                         {"\n", true, true},
                                         {"  YES \n", false, true},
                                         {"Y\n", false, true},
                                         {"No\n", true, false},
                                         {"maybe\nn\n", true, false}}) {
    std::ostringstream out;
    const int fd = Input(c.input);
    Terminal t(fd, out);
    auto r = t.PromptYesNo("Overwrite?", c.def);
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, c.want) << c.input;
    ::close(fd);
    if (c.input.starts_with("maybe")) {
      EXPECT_EQ(out.str(), "Overwrite? [Y/n]: Did not understand the answer 'maybe'\n");
    }
  }
  std::ostringstream out;
  const int fd = Input("");
  Terminal t(fd, out);
  auto r = t.PromptYesNo("Q", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "could not read from input");
  ::close(fd);
}

TEST(Terminal, PasswordReadWithEchoOffAndRestored) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::ostringstream out;
  Terminal t(slave, out);
  base::Result<std::string> got = base::Unexpected("not read");
  std::thread reader([&] { got = t.ReadPassword(); });
  // Type only once echo is off, as a person at the prompt would.
  termios now{};
  // Allows 2000 polls of 1 ms, about two seconds, for the reader thread to switch echo off.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    if ((now.c_lflag & ECHO) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(now.c_lflag & ECHO, 0u);
  ASSERT_EQ(::write(master, "hunter2\n", 8), 8);
  // After the join, got can be read without a race, and the guard inside ReadPassword has already
  // ended.
  reader.join();
  EXPECT_EQ(got.value(), "hunter2");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo restored";
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char buf[64];
  // Echoed input would show up on the master side. The descriptor is non-blocking, so with nothing
  // to read this returns -1 instead of waiting, and the check below treats that as empty.
  const ssize_t n = ::read(master, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0).find("hunter2"), std::string::npos) << "nothing typed was shown";
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace keelson::common::terminal
