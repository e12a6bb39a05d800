#include "platform/windows/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace platform::windows {
namespace {

std::vector<std::uint8_t> Sid(std::uint64_t authority, std::vector<std::uint32_t> subs) {
  std::vector<std::uint8_t> s = {1, static_cast<std::uint8_t>(subs.size())};
  for (int i = 5; i >= 0; --i) s.push_back(static_cast<std::uint8_t>(authority >> (8 * i)));
  for (std::uint32_t v : subs) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return s;
}

TEST(Sids, TextForms) {
  struct Case {
    std::vector<std::uint8_t> sid;
    std::string want;
  };
  const Case cases[] = {
      {Sid(5, {18}), "S-1-5-18"},
      {Sid(5, {21, 3623811015, 3361044348, 30300820, 1013}), "S-1-5-21-3623811015-3361044348-30300820-1013"},
      {Sid(1, {0}), "S-1-1-0"},
      {Sid(16, {}), "S-1-16"},
      {Sid(0xFFFFFFFFull, {1}), "S-1-4294967295-1"},
      {Sid(0x10000000000ull, {7}), "S-1-0x010000000000-7"},
  };
  for (const auto& c : cases) {
    auto t = SidToString(c.sid);
    ASSERT_TRUE(t) << c.want;
    EXPECT_EQ(*t, c.want);
  }
  auto bad_revision = Sid(5, {18});
  bad_revision[0] = 2;
  auto short_sid = Sid(5, {21, 1, 2});
  short_sid.pop_back();
  auto too_many = Sid(5, std::vector<std::uint32_t>(16, 1));
  for (const auto& bad : {bad_revision, short_sid, too_many, std::vector<std::uint8_t>{1}}) {
    auto t = SidToString(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(WinErrorOf(t.error()), kErrorInvalidParameter);
  }
}

// A token whose user record holds its SID behind the address the system
// writes at the record's start.
class FakeToken final : public UnavailableProcessCalls {
 public:
  std::vector<std::uint8_t> sid = Sid(5, {21, 1, 2, 3, 1001});
  std::uint32_t sid_offset = 16;
  std::vector<std::size_t> sizes;  // the buffer sizes offered
  std::uint32_t claim = 0;         // when set, the size asked for whatever was offered
  Handle GetCurrentProcess() override { return ~Handle{0}; }
  base::Result<Handle> OpenProcess(std::uint32_t, std::int64_t) override { return Handle{1}; }
  base::Result<Handle> OpenProcessToken(Handle, std::uint32_t) override { return Handle{2}; }
  base::Result<std::uint32_t> GetTokenInformation(Handle, std::uint32_t, std::span<std::uint8_t> buf,
                                                  std::uint32_t& needed) override {
    sizes.push_back(buf.size());
    const std::size_t want = claim != 0 ? claim + buf.size() : sid_offset + sid.size();
    if (claim != 0 || buf.size() < want) {
      needed = static_cast<std::uint32_t>(claim != 0 ? claim : want);
      return base::Unexpected(RawCallError(kErrorInsufficientBuffer, "The data area passed to a system call is too small."));
    }
    const auto address = reinterpret_cast<std::uintptr_t>(buf.data() + sid_offset);
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(address) >> (8 * i));
    std::memcpy(buf.data() + sid_offset, sid.data(), sid.size());
    return static_cast<std::uint32_t>(want);
  }
  base::Result<Account> LookupAccountSid(std::span<const std::uint8_t>) override { return Account{}; }
  void CloseHandle(Handle) override {}
};

TEST(TokenRecords, GrowAsAskedAndPointInside) {
  FakeToken t;
  t.sid = Sid(5, std::vector<std::uint32_t>(12, 7));  // 56 bytes: the first 50 are too few
  auto rec = GetTokenInformation(t, Handle{2}, kTokenUser);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(t.sizes, (std::vector<std::size_t>{50, 72}));
  ASSERT_EQ(rec->size(), 72u);
  auto sid = TokenSid(*rec);
  ASSERT_TRUE(sid) << sid.error().Text();
  EXPECT_EQ(std::vector<std::uint8_t>(sid->begin(), sid->end()), t.sid);

  // A record copied elsewhere no longer holds what its address points at.
  const std::vector<std::uint8_t> moved = *rec;
  EXPECT_EQ(TokenSid(moved).error().Text(), "invalid address");
  // A SID cut by the record's end.
  EXPECT_FALSE(TokenSid(std::span<const std::uint8_t>(*rec).first(rec->size() - 1)));
  EXPECT_FALSE(TokenSid(std::span<const std::uint8_t>(*rec).first(4)));

  // A system that keeps asking for more than allowed, or for no more.
  FakeToken greedy;
  greedy.claim = kMaxTokenInformation + 1;
  EXPECT_EQ(GetTokenInformation(greedy, Handle{2}, kTokenUser).error().Text(), "token information of 65537 bytes");
  FakeToken stuck;
  stuck.claim = 10;
  EXPECT_FALSE(GetTokenInformation(stuck, Handle{2}, kTokenUser));
  EXPECT_EQ(stuck.sizes.size(), 1u);
}

TEST(TokenRecords, ThisPlatformHasNoTokens) {
  ProcessCalls& calls = SystemProcessCalls();
  EXPECT_EQ(calls.OpenProcess(0x410, 1).error().Text(), "windows process access is not available on this platform");
  EXPECT_FALSE(calls.OpenProcessToken(calls.GetCurrentProcess(), kTokenQuery));
  EXPECT_EQ(calls.LookupAccountSid(Sid(5, {18})).error().Text(),
            "windows account lookup is not available on this platform");
  std::vector<std::uint32_t> ids(4);
  EXPECT_EQ(WinErrorOf(SystemRawCalls().EnumProcesses(ids).error()), kErrorNotSupported);
}

void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Another process's memory as regions by start address; a read past a
// region's end is short.
class FakeMemory final : public UnavailableProcessCalls {
 public:
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions;
  std::uint32_t status = 0;
  std::uint32_t returned = kSizeOfProcessBasicInformation;
  std::vector<std::uint8_t> pbi = std::vector<std::uint8_t>(48, 0);
  int reads = 0;
  std::uint32_t NtQueryInformationProcess(Handle, std::uint32_t cls, std::span<std::uint8_t> buf,
                                          std::uint32_t& n) override {
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(buf.size(), 48u);
    std::memcpy(buf.data(), pbi.data(), 48);
    n = returned;
    return status;
  }
  base::Result<std::size_t> ReadProcessMemory(Handle, std::uint64_t address, std::span<std::uint8_t> dest) override {
    ++reads;
    auto it = regions.upper_bound(address);
    if (it == regions.begin()) return base::Unexpected(RawCallError(299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."));
    --it;
    const std::size_t off = address - it->first;
    if (off >= it->second.size()) return base::Unexpected(RawCallError(299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."));
    const std::size_t n = std::min(dest.size(), it->second.size() - off);
    std::memcpy(dest.data(), it->second.data() + off, n);
    return n;
  }
};

TEST(ProcessBlocks, BasicInformationAndParameters) {
  FakeMemory m;
  Put64(m.pbi, 8, 0x7ff600001000);
  Put64(m.pbi, 40, 4242);
  auto pbi = NtQueryProcessBasicInformation(m, 1);
  ASSERT_TRUE(pbi) << pbi.error().Text();
  EXPECT_EQ(pbi->PebBaseAddress, 0x7ff600001000u);
  EXPECT_EQ(pbi->InheritedFromUniqueProcessID, 4242);
  m.returned = 40;
  EXPECT_EQ(NtQueryProcessBasicInformation(m, 1).error().Text(), "bad size for PROCESS_BASIC_INFORMATION");
  m.status = 0xC0000022;
  auto denied = NtQueryProcessBasicInformation(m, 1);
  EXPECT_EQ(denied.error().Text(), "ntstatus=c0000022");
  ASSERT_NE(denied.error().Detail<NTStatus>(), nullptr);

  std::vector<std::uint8_t> peb(40, 0), params(128, 0);
  Put64(peb, 32, 0x2000);
  params[56] = 10;  // the working directory: 10 bytes at 0x3000
  params[58] = 12;
  Put64(params, 56 + 8, 0x3000);
  params[112] = 0x20;  // the command line: 32 bytes at 0x4000
  params[113] = 0x01;  // 288 in all: both bytes of the size count
  Put64(params, 112 + 8, 0x4000);
  m.regions = {{0x7ff600001000, peb}, {0x2000, params}};
  auto up = GetUserProcessParams(m, 1, *pbi);
  ASSERT_TRUE(up) << up.error().Text();
  EXPECT_EQ(up->CurrentDirectoryPath.Size, 10u);
  EXPECT_EQ(up->CurrentDirectoryPath.MaximumLength, 12u);
  EXPECT_EQ(up->CurrentDirectoryPath.Buffer, 0x3000u);
  EXPECT_EQ(up->CommandLine.Size, 288u);
  EXPECT_EQ(up->CommandLine.Buffer, 0x4000u);

  m.regions = {{0x7ff600001000, std::vector<std::uint8_t>(peb.begin(), peb.begin() + 30)}};
  EXPECT_EQ(GetUserProcessParams(m, 1, *pbi).error().Text(), "PEB: short read (30/40)");
  m.regions = {{0x7ff600001000, peb}, {0x2000, std::vector<std::uint8_t>(params.begin(), params.begin() + 100)}};
  EXPECT_EQ(GetUserProcessParams(m, 1, *pbi).error().Text(), "RTL_USER_PROCESS_PARAMETERS: short read (100/128)");
  m.regions.clear();
  EXPECT_EQ(WinErrorOf(GetUserProcessParams(m, 1, *pbi).error()), 299u);

  m.reads = 0;
  EXPECT_EQ(ReadProcessMemory(m, 1, 0x2000, {}).value(), 0u);
  EXPECT_EQ(m.reads, 0);
  EXPECT_EQ(NtQueryProcessBasicInformation(SystemProcessCalls(), 1).error().Text(), "ntstatus=c00000bb");
}

}  // namespace
}  // namespace platform::windows
