#include "platform/windows/registry.h"

#include <gtest/gtest.h>

#include "platform/windows/process.h"
#include "platform/windows/windows.h"

namespace platform::windows {
namespace {

std::vector<std::uint8_t> Utf16(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

TEST(RegistryValues, StringsAndIntegersByType) {
  struct Case {
    RegistryValue value;
    std::string text;     // "" with ok false: an error is expected
    bool ok;
  };
  auto odd = Utf16(u"ab");
  odd.push_back('c');
  const Case strings[] = {
      {{kRegSz, Utf16(std::u16string(u"Windows 10 Pro\0junk", 19))}, "Windows 10 Pro", true},
      {{kRegExpandSz, Utf16(u"%SystemRoot%\\x")}, "%SystemRoot%\\x", true},  // not expanded, no NUL stored
      {{kRegSz, odd}, "ab", true},
      {{kRegSz, Utf16(u"\xd83d\xde00")}, "\xf0\x9f\x98\x80", true},
      {{kRegSz, {}}, "", true},
      {{kRegDword, {1, 0, 0, 0}}, "", false},
  };
  for (const auto& c : strings) {
    auto s = StringValue(c.value);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*s, c.text);
    }
  }
  EXPECT_EQ(StringValue({kRegBinary, {}}).error().Text(), "registry value of type 3 is not a string");

  EXPECT_EQ(IntegerValue({kRegDword, {0xdb, 0x0e, 0, 0}}).value(), 3803u);
  EXPECT_EQ(IntegerValue({kRegQword, {1, 0, 0, 0, 0, 0, 0, 0x80}}).value(), (std::uint64_t{1} << 63) + 1);
  EXPECT_EQ(IntegerValue({kRegSz, Utf16(u"3803")}).error().Text(), "registry value of type 1 is not an integer");
  EXPECT_EQ(IntegerValue({kRegDword, {1, 2, 3}}).error().Text(), "registry integer of type 4 holds 3 bytes");
  EXPECT_FALSE(IntegerValue({kRegQword, {1, 2, 3, 4}}));
}

TEST(RegistryValues, ThisPlatformHasNoRegistry) {
  auto key = SystemRegistry().OpenLocalMachineKey("SOFTWARE\\Microsoft\\Cryptography", kKeyRead);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "windows registry is not available on this platform");
  EXPECT_EQ(WinErrorOf(key.error()), kErrorNotSupported);
}

}  // namespace
}  // namespace platform::windows
