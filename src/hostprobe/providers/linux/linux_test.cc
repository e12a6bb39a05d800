/*
 * Checks the Linux provider in two ways: the parsers get literal texts with known answers, and the
 * live host and process facts are compared with what shell tools, system calls or a forked child
 * report. The child's name, arguments, directory and open files are chosen by the fixture, which
 * makes awkward values testable. A pipe carries one byte for each state the child reaches, so the
 * parent takes its readings only after the state is there. Process facts are read first from a
 * living child and then, through the same object, once it is killed and reaped. The host test
 * compares with literals too, and so expects a machine of the Debian family.
 */
#include "hostprobe/providers/linux/linux.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/syserror.h"

namespace hostprobe::providers::linux {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

}  // namespace
}  // namespace hostprobe::providers::linux

namespace hostprobe::types {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in OSInfo's own
// namespace; that is why the test namespace closes and opens again around it. The bars keep an
// empty field visible in a failure message.
void PrintTo(const OSInfo& os, std::ostream* out) {
  *out << os.Type << "|" << os.Family << "|" << os.Platform << "|" << os.Name << "|" << os.Version << "|" << os.Major
       << "." << os.Minor << "." << os.Patch << "|" << os.Build << "|" << os.Codename;
}
}  // namespace hostprobe::types

namespace hostprobe::providers::linux {
namespace {

// Standard output of a shell command without its trailing newlines, as $(...) would give it. A
// failed popen gives an empty string, and the exit status is not looked at, so a missing tool
// shows up as a mismatch in the caller's expectation.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // fread gives 0 at the end of the output as well as on an error, and either ends the loop; a
  // short read before that is just appended by its count.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Empty lines are dropped, so a command without output gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(LinuxHost, AgreesWithTheSystemTools) {
  LinuxSystem sys;
  const auto h = sys.Host();
  ASSERT_FALSE(h.error) << h.error->Text();
  ASSERT_NE(h.host, nullptr);
  const types::HostInfo info = h.host->Info();
  EXPECT_EQ(info.Architecture, Shell("uname -m"));
  EXPECT_EQ(info.Hostname, Shell("hostname"));
  EXPECT_EQ(info.KernelVersion, Shell("uname -r"));
  // Has to stop the test on failure, since the lines below dereference the optional.
  ASSERT_TRUE(info.OS);
  EXPECT_EQ(info.OS->Type, "linux");
  EXPECT_EQ(info.OS->Family, "debian");
  EXPECT_EQ(info.OS->Platform, Shell(". /etc/os-release; echo $ID"));
  EXPECT_EQ(info.OS->Name, Shell(". /etc/os-release; echo $NAME"));
  EXPECT_EQ(info.OS->Version, Shell(". /etc/os-release; echo $VERSION"));
  // The %%.* removes everything from the first dot on: a VERSION_ID of "22.04" leaves "22", and
  // "12" stays as it is.
  EXPECT_EQ(std::to_string(info.OS->Major), Shell(". /etc/os-release; echo ${VERSION_ID%%.*}"));
  EXPECT_EQ(info.UniqueID, Shell("cat /etc/machine-id"));
  const std::string z = Shell("date +%z");
  ASSERT_EQ(z.size(), 5u);
  // The sign stands apart from the digits and must apply to hours and minutes alike: "-0330" gives
  // (3 * 3600 + 30 * 60) * -1 = -12600.
  const int off = (std::stoi(z.substr(1, 2)) * 3600 + std::stoi(z.substr(3, 2)) * 60) * (z[0] == '-' ? -1 : 1);
  EXPECT_EQ(info.TimezoneOffsetSec, off);
  EXPECT_FALSE(info.Timezone.empty());
  // Every address with its prefix, as `ip` lists them.
  std::vector<std::string> addrs;
  for (const auto& line : Lines(Shell("ip -o addr"))) {
    std::istringstream words(line);
    std::string w[4];
    for (auto& x : w) words >> x;
    addrs.push_back(w[3]);
  }
  ASSERT_FALSE(addrs.empty());
  // Compared without regard to order, because the provider sorts by interface index and the tool's
  // order is its own.
  EXPECT_THAT(info.IPs, ::testing::UnorderedElementsAreArray(addrs));
  // The pattern asks for two or more pairs, not for exactly six, so hardware addresses of other
  // lengths pass as well.
  for (const auto& mac : info.MACs) EXPECT_THAT(mac, ::testing::MatchesRegex("[0-9a-f]{2}(:[0-9a-f]{2})+"));
  // The boot time is expected in whole steps of 10 ms, which is 10,000,000 ns.
  EXPECT_EQ(info.BootTime.unix_nanos % 10'000'000, 0);
  EXPECT_GT(info.Uptime().count(), 0);

  auto cpu = h.host->CPUTime();
  ASSERT_TRUE(cpu) << cpu.error().Text();
  EXPECT_GT(cpu->Total().count(), 0);
  auto mem = h.host->Memory();
  ASSERT_TRUE(mem) << mem.error().Text();
  EXPECT_GT(mem->Total, 0u);
  EXPECT_EQ(mem->Used, mem->Total - mem->Available);
}

// Every source path points to a file that does not exist, so the fallbacks within each list fail
// too.
TEST(LinuxHost, AMissingIdentityIsNoError) {
  LinuxSystem sys(Sources{.os_release = {"/nonexistent/os-release"},
                          .distrib_release = {"/nonexistent/redhat-release"},
                          .machine_id = {"/nonexistent/machine-id"}});
  const auto h = sys.Host();
  ASSERT_TRUE(h.error);
  // Only the release step fails; the identity is simply absent.
  EXPECT_THAT(h.error->Text(), ::testing::StartsWith("1 error: failed to read the operating system's release: "));
  // A failed step does not cost the caller the host: error and host are both set, and only the
  // failed step's field stays empty.
  ASSERT_NE(h.host, nullptr);
  EXPECT_TRUE(h.host->Info().UniqueID.empty());
  EXPECT_FALSE(h.host->Info().OS);
  EXPECT_FALSE(h.host->Info().Architecture.empty());
}

TEST(OSRelease, Tables) {
  struct Case {
    const char* text;
    types::OSInfo want;
  };
  // The rows differ in where a value comes from. Alpine has no VERSION, so its numbers come from
  // VERSION_ID while Version stays empty, and without a known family that field is empty too.
  // "22.04.3" gives 22, 4, 3, the leading zero being dropped. Rocky has no VERSION_CODENAME, and
  // the name in parentheses is not taken in its place.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       {"linux", "debian", "debian", "Debian GNU/Linux", "12 (bookworm)", 12, 0, 0, "", "bookworm"}},
      {"NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nID=ubuntu\nID_LIKE=debian\n"
       "VERSION_CODENAME=jammy\n",
       {"linux", "debian", "ubuntu", "Ubuntu", "22.04.3 LTS (Jammy Jellyfish)", 22, 4, 3, "", "jammy"}},
      // An unknown platform takes its family from ID_LIKE.
      {"NAME='Rocky Linux'\nVERSION=\"9.2 (Blue Onyx)\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\n",
       {"linux", "redhat", "rocky", "Rocky Linux", "9.2 (Blue Onyx)", 9, 2, 0, "", ""}},
      {"ID=alpine\nVERSION_ID=3.19.1\nNAME=\"Alpine Linux\"\n",
       {"linux", "", "alpine", "Alpine Linux", "", 3, 19, 1, "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOSRelease(c.text), c.want) << c.text;

  // In a release line, unlike in the os-release rows above, the text in parentheses does become
  // the codename.
  auto centos = ParseDistribRelease("CentOS Linux release 7.9.2009 (Core)\n");
  ASSERT_TRUE(centos);
  EXPECT_EQ(*centos, (types::OSInfo{"linux", "redhat", "centos", "CentOS Linux", "7.9.2009", 7, 9, 2009, "",
                                    "Core"}));
  EXPECT_FALSE(ParseDistribRelease("nothing here"));

  EXPECT_EQ(PlatformToFamilyMap().at("amzn"), "redhat");
  EXPECT_EQ(PlatformToFamilyMap().at("opensuse"), "suse");
  // Pins the size of the inverse map, so a platform added to the family table needs this number
  // changed with it.
  EXPECT_EQ(PlatformToFamilyMap().size(), 13u);
}

// The counters are in clock ticks, so the input is built from the system's own tick rate and the
// expected durations hold at any rate.
TEST(CPUTimes, FromProcStat) {
  const auto hz = ::sysconf(_SC_CLK_TCK);
  auto t = ParseCPUTimes(std::to_string(hz) + " ignored\n");
  EXPECT_FALSE(t);
  // At 100 ticks a second the line reads "cpu 100 0 200 0 0 0 0 50 0 0": user 1 s, system 2 s and,
  // in eighth place, steal 0.5 s, 3.5 s in total. The cpu0 line below it must add nothing.
  t = ParseCPUTimes("cpu  " + std::to_string(hz) + " 0 " + std::to_string(2 * hz) + " 0 0 0 0 " +
                    std::to_string(hz / 2) + " 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(t) << t.error().Text();
  using namespace std::chrono_literals;
  EXPECT_EQ(t->User, 1s);
  EXPECT_EQ(t->System, 2s);
  EXPECT_EQ(t->Steal, 500ms);
  EXPECT_EQ(t->Total(), 3500ms);
}

// A copy of the shell under a name with a blank and a ")", which /proc's
// stat line then holds inside its parentheses.
class Child : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/hostprobe-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // /proc reports resolved paths, so the expected directory and executable must be free of
    // symbolic links as well.
    dir_ = fs::canonical(tmpl);
    exe_ = dir_ / "x) y";
    fs::copy_file("/bin/bash", exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    // The shell opens this file on descriptors 3, 4 and 5 when it gets SIGUSR1. The script uses
    // the bare name, hence the chdir in the child.
    std::ofstream(dir_ / "f") << "x";
    ASSERT_EQ(::pipe(pipe_), 0);
    // Taken right before the fork, to be compared with the start time the provider reports.
    started_ = std::chrono::system_clock::now();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child leaves through _exit, so that it neither runs the parent's exit handlers nor
    // flushes its copied stdio buffers.
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(100);
      ::close(pipe_[0]);
      ::dup2(pipe_[1], 7);
      // Only the standard streams and the pipe: an inherited descriptor among
      // 3..5 would hide an open.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != 7) ::close(fd);
      }
      // The shell writes to the pipe as its own output: a redirected builtin
      // would hold a saved descriptor while it runs, seen by the count.
      const char* script = "exec >&7 7>&-; trap 'exec 3<f 4<f 5<f; echo' USR1; echo; while :; do sleep 0.02; done";
      const std::string path = exe_.string();
      // "name" becomes the script's $0 and the last two its parameters. Their inner, leading and
      // trailing blanks show whether arguments are split at the NUL bytes alone.
      const char* argv[] = {"x) y", "-c", script, "name", "a b", " c  d ", nullptr};
      ::execv(path.c_str(), const_cast<char* const*>(argv));
      ::_exit(101);
    }
    ::close(pipe_[1]);
    // Waits until the trap is set; a SIGUSR1 that came earlier would end the shell, as that is the
    // signal's default action.
    Await();
  }

  // GoogleTest runs this even when SetUp stopped half-way, so each member is checked against its
  // start value. The test of pid_ matters most: kill with -1 would signal every process the user
  // may signal.
  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover directory does not fail the
    // test.
    fs::remove_all(dir_, ec);
  }

  // One line from the child, written once it is ready or has opened files.
  void Await() {
    // A plain echo writes just a newline, hence one byte for each state.
    char c = 0;
    // The parent has closed its own write end, so a child that died gives 0 here and a failed
    // assertion instead of a hang.
    ASSERT_EQ(::read(pipe_[0], &c, 1), 1);
  }

  // Killing is not enough: until waitpid collects it, the child stays a zombie with an entry in
  // /proc, and the checks for a vanished process would find it.
  void Reap() {
    ::kill(pid_, SIGKILL);
    ASSERT_EQ(::waitpid(pid_, nullptr, 0), pid_);
    reaped_ = true;
  }

  fs::path dir_, exe_;
  int pipe_[2] = {-1, -1};
  pid_t pid_ = -1;
  // Once this is set, pid_ may belong to another process and must not be signalled.
  bool reaped_ = false;
  std::chrono::system_clock::time_point started_;
};

TEST_F(Child, FactsHandlesAndExit) {
  LinuxSystem sys;
  auto p = sys.Process(pid_);
  ASSERT_TRUE(p) << p.error().Text();
  auto info = (*p)->Info();
  ASSERT_TRUE(info) << info.error().Text();
  // Cutting the stat line at its first ")" would give "x" here.
  EXPECT_EQ(info->Name, "x) y");
  EXPECT_EQ(info->PID, pid_);
  EXPECT_EQ(info->PPID, ::getpid());
  EXPECT_THAT(info->Args, ElementsAre("x) y", "-c", ::testing::HasSubstr("trap "), "name", "a b", " c  d "));
  EXPECT_EQ(info->CWD, dir_.string());
  EXPECT_EQ(info->Exe, exe_.string());
  const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>(started_.time_since_epoch()).count();
  // Within one second. Nanoseconds since 1970 exceed what a double holds exactly, but the rounding
  // is far below that tolerance.
  EXPECT_NEAR(static_cast<double>(info->StartTime.unix_nanos), static_cast<double>(started), 1e9);

  auto user = (*p)->User();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->UID, std::to_string(::getuid()));
  EXPECT_EQ(user->EUID, std::to_string(::geteuid()));
  EXPECT_EQ(user->GID, std::to_string(::getgid()));
  auto parent = (*p)->Parent();
  ASSERT_TRUE(parent);
  EXPECT_EQ((*parent)->PID(), ::getpid());
  auto mem = (*p)->Memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->Resident, 0u);
  EXPECT_GE(mem->Virtual, mem->Resident);

  // Handle counts, like seccomp and capabilities below, are an optional interface that a caller
  // finds by dynamic_cast.
  const auto* counter = dynamic_cast<const types::OpenHandleCounter*>(p->get());
  ASSERT_NE(counter, nullptr);
  auto before = counter->OpenHandleCount();
  ASSERT_TRUE(before);
  ASSERT_EQ(::kill(pid_, SIGUSR1), 0);
  // Without this wait the second count could be taken before the trap has run.
  Await();
  auto after = counter->OpenHandleCount();
  ASSERT_TRUE(after);
  // Exactly three more, because SetUp closed 3 to 5 in the child; an open descriptor there would
  // be replaced and not counted as new.
  EXPECT_EQ(*after, *before + 3);

  Reap();
  const auto gone = [](const base::Error& e) { return platform::IsNotExist(e); };
  // The object from before the kill is asked again, so this shows that Info reads afresh and does
  // not answer from stored facts.
  auto info2 = (*p)->Info();
  ASSERT_FALSE(info2);
  EXPECT_TRUE(gone(info2.error())) << info2.error().Text();
  auto count2 = counter->OpenHandleCount();
  ASSERT_FALSE(count2);
  EXPECT_TRUE(gone(count2.error())) << count2.error().Text();
  auto mem2 = (*p)->Memory();
  ASSERT_FALSE(mem2);
  EXPECT_TRUE(gone(mem2.error()));
  auto again = sys.Process(pid_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(gone(again.error()));
}

TEST(LinuxProcess, SelfHasSeccompAndAppearsInTheList) {
  LinuxSystem sys;
  auto self = sys.Self();
  ASSERT_TRUE(self);
  EXPECT_EQ((*self)->PID(), ::getpid());
  const auto* sc = dynamic_cast<const types::Seccomp*>(self->get());
  ASSERT_NE(sc, nullptr);
  auto s = sc->GetSeccomp();
  ASSERT_TRUE(s);
  // A container or sandbox may have installed a filter, so the mode depends on where the test
  // runs.
  EXPECT_THAT(s->Mode, ::testing::AnyOf("disabled", "strict", "filter"));
  auto all = sys.Processes();
  ASSERT_TRUE(all);
  EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const auto& p) { return p->PID() == ::getpid(); }));
}

TEST(Capabilities, FromStatusMasks) {
  struct Case {
    std::string status;
    types::CapabilityInfo want;
  };
  // The masks are hexadecimal: 2001 has bits 0 and 13 set, CAP_CHOWN and CAP_NET_RAW, and
  // 0000010000000000 has bit 40. The second row has no CapAmb line and must still parse.
  const Case cases[] = {
      {"Name:\tx\nCapInh:\t0000000000000000\nCapPrm:\t0000000000002001\nCapEff:\t0000000000000001\n"
       "CapBnd:\t0000000000000001\nCapAmb:\t0000000000000000\n",
       {{}, {"CAP_CHOWN", "CAP_NET_RAW"}, {"CAP_CHOWN"}, {"CAP_CHOWN"}, {}}},
      // The highest named bit, and a bit the table does not know yet.
      {"CapInh:\t0000010000000000\nCapPrm:\t0000020000000000\nCapEff:\t0\nCapBnd:\t8000000000000000\n",
       {{"CAP_CHECKPOINT_RESTORE"}, {"41"}, {}, {"63"}, {}}},
  };
  for (const auto& c : cases) {
    auto caps = ParseCapabilities(c.status);
    ASSERT_TRUE(caps) << caps.error().Text();
    EXPECT_EQ(caps->Inheritable, c.want.Inheritable);
    EXPECT_EQ(caps->Permitted, c.want.Permitted);
    EXPECT_EQ(caps->Effective, c.want.Effective);
    EXPECT_EQ(caps->Bounding, c.want.Bounding);
    EXPECT_EQ(caps->Ambient, c.want.Ambient);
  }
  // CapEff is missing, then not hexadecimal, then 17 digits long and so one bit too wide for 64.
  // The error has to name the field each time.
  for (const char* bad : {"CapInh:\t0\nCapPrm:\t0\nCapBnd:\t0\n",  // no CapEff
                          "CapInh:\t0\nCapPrm:\t0\nCapEff:\tzz\nCapBnd:\t0\n",
                          "CapInh:\t0\nCapPrm:\t0\nCapEff:\t10000000000000000\nCapBnd:\t0\n"}) {
    auto caps = ParseCapabilities(bad);
    ASSERT_FALSE(caps) << bad;
    EXPECT_THAT(caps.error().Text(), ::testing::HasSubstr("CapEff")) << bad;
  }
  // Taken from the kernel's header constants, so an entry missing from the middle of the name
  // table would show up as a shifted name.
  EXPECT_EQ(CapabilityNames(std::uint64_t{1} << CAP_SYS_ADMIN), std::vector<std::string>{"CAP_SYS_ADMIN"});
  EXPECT_EQ(CapabilityNames(std::uint64_t{1} << CAP_SETFCAP), std::vector<std::string>{"CAP_SETFCAP"});
}

// The sets as the kernel's capget reports them for pid.
struct KernelCaps {
  std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};
// Version 3 of the interface splits each set into two 32-bit words, the low one in data[0], and so
// needs an array of two. Bit 40 arrives as bit 8 of data[1].
KernelCaps Capget(pid_t pid) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, pid};
  __user_cap_data_struct data[2] = {};
  EXPECT_EQ(::syscall(SYS_capget, &hdr, data), 0);
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  auto join = [](std::uint32_t lo, std::uint32_t hi) { return std::uint64_t{hi} << 32 | lo; };
  return {join(data[0].effective, data[1].effective), join(data[0].permitted, data[1].permitted),
          join(data[0].inheritable, data[1].inheritable)};
}

TEST(Capabilities, OfProcessesAgreeWithTheKernel) {
  LinuxSystem sys;
  auto self = sys.Self();
  ASSERT_TRUE(self);
  const auto* c = dynamic_cast<const types::Capabilities*>(self->get());
  ASSERT_NE(c, nullptr);
  auto caps = c->GetCapabilities();
  ASSERT_TRUE(caps) << caps.error().Text();
  const KernelCaps k = Capget(::getpid());
  EXPECT_EQ(caps->Effective, CapabilityNames(k.effective));
  EXPECT_EQ(caps->Permitted, CapabilityNames(k.permitted));
  EXPECT_EQ(caps->Inheritable, CapabilityNames(k.inheritable));
  // capget does not report the bounding set, so there is nothing to compare it with here.
  EXPECT_FALSE(caps->Bounding.empty());

  // A child that gave up its effective set keeps its permitted one.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capget, &hdr, data);
    // Dropping effective capabilities needs no privilege, so this works for an ordinary user too,
    // whose sets may be empty from the start.
    data[0].effective = data[1].effective = 0;
    // The result travels as a byte because an assertion failing in the child would not reach the
    // parent's test. The child then pauses to keep its /proc entry.
    const char ok = ::syscall(SYS_capset, &hdr, data) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  auto p = sys.Process(child);
  ASSERT_TRUE(p);
  auto child_caps = dynamic_cast<const types::Capabilities*>(p->get())->GetCapabilities();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Judged only after the child is killed and reaped, so that a failure here does not leave it
  // paused.
  EXPECT_EQ(ok, '1');
  ASSERT_TRUE(child_caps) << child_caps.error().Text();
  EXPECT_TRUE(child_caps->Effective.empty());
  // fork copies the sets, so the parent's own mask is the expected value.
  EXPECT_EQ(child_caps->Permitted, CapabilityNames(k.permitted));
  EXPECT_EQ(child_caps->Bounding, caps->Bounding);
}

}  // namespace
}  // namespace hostprobe::providers::linux
