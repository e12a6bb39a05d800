#include "platform/windows/windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::windows {
namespace {

using ::testing::ElementsAre;

TEST(UTF16BytesToString, Cases) {
  const std::uint8_t ab_c[] = {0x41, 0, 0x42, 0, 0, 0, 0x43, 0};
  auto r = UTF16BytesToString(ab_c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "AB");
  EXPECT_EQ(r->offset, 6);
  const std::uint8_t ab[] = {0x41, 0, 0x42, 0, 0, 0};
  r = UTF16BytesToString(ab);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "AB");
  EXPECT_EQ(r->offset, -1);
  const std::uint8_t five[] = {1, 2, 3, 4, 5};
  r = UTF16BytesToString(five);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "slice must have an even length (length=5)");
  // A surrogate pair joins; a lone one is U+FFFD.
  const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xD8, 0x41, 0x00};
  r = UTF16BytesToString(pair);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "\xF0\x9F\x98\x80\xEF\xBF\xBD" "A");
}

TEST(Values, StatusVersionAndFiletime) {
  EXPECT_EQ(NTStatusError(0xC0000022).Text(), "ntstatus=c0000022");
  EXPECT_EQ(NTStatusError(0xC0000022).Detail<NTStatus>()->status, 0xC0000022u);
  FixedFileInfo fi;
  fi.ProductVersionMS = (10u << 16) | 0u;
  fi.ProductVersionLS = (19041u << 16) | 3120u;
  EXPECT_EQ(fi.ProductVersion(), "10.0.19041.3120");
  EXPECT_EQ(FiletimeToDuration(10'000'000), std::chrono::seconds(1));

  EXPECT_EQ(WinErrorOf(RawCallError(0, "ignored")), kErrorInvalidParameter);
  EXPECT_TRUE(RawCallError(kErrorIOPending, "x").SameAs(ErrIOPending()));
  const base::Error denied = RawCallError(5, "Access is denied.");
  EXPECT_EQ(denied.Text(), "Access is denied.");
  EXPECT_EQ(WinErrorOf(base::Error("OpenProcess failed", denied)), 5u);
}

class FakeCalls final : public RawCalls {
 public:
  std::uint32_t processes = 0;
  std::size_t image_len = 0;
  std::vector<std::size_t> enum_sizes, image_sizes;

  base::Result<std::uint32_t> EnumProcesses(std::span<std::uint32_t> ids) override {
    enum_sizes.push_back(ids.size());
    const auto n = std::min<std::size_t>(ids.size(), processes);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>(i + 1) * 4;
    return static_cast<std::uint32_t>(n * 4);
  }
  base::Result<std::uint32_t> GetProcessImageFileNameA(Handle, std::span<char> buf) override {
    image_sizes.push_back(buf.size());
    if (image_len >= buf.size()) return base::Unexpected(RawCallError(kErrorInsufficientBuffer, "too small"));
    std::fill_n(buf.begin(), image_len, 'p');
    return static_cast<std::uint32_t>(image_len);
  }
};

TEST(Growth, EnumProcessesAndImageNames) {
  FakeCalls calls;
  calls.processes = 200;
  auto ids = EnumProcesses(calls);
  ASSERT_TRUE(ids);
  EXPECT_THAT(calls.enum_sizes, ElementsAre(128, 256));
  ASSERT_EQ(ids->size(), 256u);
  EXPECT_EQ((*ids)[199], 800u);
  EXPECT_TRUE(std::all_of(ids->begin() + 200, ids->end(), [](std::uint32_t id) { return id == 0; }));

  calls.image_len = 300;
  auto name = GetProcessImageFileName(calls, 1);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 300u);
  EXPECT_THAT(calls.image_sizes, ElementsAre(260, 520));
  calls.image_sizes.clear();
  calls.image_len = 1040;
  name = GetProcessImageFileName(calls, 1);
  ASSERT_FALSE(name);
  EXPECT_EQ(WinErrorOf(name.error()), kErrorInsufficientBuffer);
  EXPECT_THAT(calls.image_sizes, ElementsAre(260, 520, 1040));
}

TEST(CommandLineToArgv, PlatformRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> want;
  };
  const Case cases[] = {
      {u"", {}},
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      {u"C:\\dir\\a.exe  \"a b\"\tc", {u"C:\\dir\\a.exe", u"a b", u"c"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"a\\\\\" b", {u"p", u"a\\", u"b"}},
      {u"p a\\b\\\\c", {u"p", u"a\\b\\\\c"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"\"", {u"p", u""}},
      {std::u16string(u"p x \0ignored", 13), {u"p", u"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandLineToArgv(c.line), c.want) << UTF16ToUTF8(c.line);
}

}  // namespace
}  // namespace platform::windows
