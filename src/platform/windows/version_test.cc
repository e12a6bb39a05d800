/*
 * Tests the resource walk and the value queries on a resource assembled in memory. Node builds the
 * tree from the leaves up and Resource puts a whole one together; the tests then query it
 * directly, damage it byte by byte, or serve it through FakeVersionCalls. The fake normally passes
 * queries on to the platform's own walk, and a test can replace its answers to reach the address
 * checks that a well-formed resource does not trigger.
 */
#include "platform/windows/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/process.h"

namespace platform::windows {
namespace {

using ::testing::HasSubstr;

// Overwrites two bytes in place, low byte first; they must already exist in b.
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Pad(std::vector<std::uint8_t>& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}

// UTF-16 little-endian with a closing NUL, which both keys and text values need.
std::vector<std::uint8_t> Utf16z(std::u16string_view s) {
  std::vector<std::uint8_t> out;
  for (char16_t u : s) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// One node of a version resource, laid out as the resource compiler does.
std::vector<std::uint8_t> Node(std::u16string_view key, std::uint16_t type, const std::vector<std::uint8_t>& value,
                               const std::vector<std::vector<std::uint8_t>>& children = {}) {
  // The header is left as zeros and filled in last, because its length covers the children
  // appended below.
  std::vector<std::uint8_t> b(6, 0);
  const auto k = Utf16z(key);
  b.insert(b.end(), k.begin(), k.end());
  Pad(b);
  b.insert(b.end(), value.begin(), value.end());
  // Padding goes in front of each child and not after the last, so a node's length leaves out
  // trailing padding. Each child starts at a multiple of 4, so the alignment worked out within its
  // own buffer still holds inside the parent.
  for (const auto& c : children) {
    Pad(b);
    b.insert(b.end(), c.begin(), c.end());
  }
  Put16(b, 0, static_cast<std::uint16_t>(b.size()));
  // Texts count units and binary values count bytes: "Example Corp" with its NUL is 26 bytes and
  // is stored as 13.
  Put16(b, 2, static_cast<std::uint16_t>(type == 1 ? value.size() / 2 : value.size()));
  Put16(b, 4, type);
  return b;
}

// The 52 bytes hold thirteen little-endian fields; the first six are set and the other seven stay
// 0.
std::vector<std::uint8_t> Fixed(std::uint32_t pv_ms, std::uint32_t pv_ls) {
  std::vector<std::uint8_t> b(52, 0);
  const std::uint32_t fields[] = {0xFEEF04BD, 0x10000, 0x000A0000, 0x4A610C30, pv_ms, pv_ls};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    for (int j = 0; j < 4; ++j) b[i * 4 + j] = static_cast<std::uint8_t>(fields[i] >> (8 * j));
  }
  return b;
}

// A kernel image's resource: fixed information for 10.0.19041.3120, and
// texts in language 0409, code page 04b0, unless left out.
std::vector<std::uint8_t> Resource(bool with_file_version = true, bool with_translation = true) {
  std::vector<std::vector<std::uint8_t>> strings = {Node(u"CompanyName", 1, Utf16z(u"Example Corp"))};
  if (with_file_version) strings.push_back(Node(u"FileVersion", 1, Utf16z(u"10.0.19041.3120 (WinBuild.160101.0800)")));
  std::vector<std::vector<std::uint8_t>> top = {Node(u"StringFileInfo", 1, {}, {Node(u"040904b0", 1, {}, strings)})};
  // Type 0 makes this a binary value, so its length is 4 bytes: language 0409 and code page 04b0,
  // each low byte first.
  if (with_translation) top.push_back(Node(u"VarFileInfo", 1, {}, {Node(u"Translation", 0, {0x09, 0x04, 0xb0, 0x04})}));
  // The halves of the two words give the version: 0x000A and 0 are 10 and 0, 0x4A61 is 19041 and
  // 0x0C30 is 3120.
  return Node(u"VS_VERSION_INFO", 0, Fixed(0x000A0000, 0x4A610C30), top);
}

// Version calls that hand out one resource and query it as this platform
// does; each answer can be replaced.
class FakeVersionCalls final : public VersionCalls {
 public:
  // Emptying this makes the size call fail as it would for a file without a resource.
  std::vector<std::uint8_t> resource = Resource();
  std::u16string asked;
  // When set, answers each query in place of the platform's walk.
  std::function<base::Result<VersionBlock>(std::span<const std::uint8_t>, std::u16string_view)> query;
  base::Result<std::uint32_t> GetFileVersionInfoSize(std::u16string_view path) override {
    asked = path;
    if (resource.empty()) return base::Unexpected(RawCallError(1813, "The specified resource type cannot be found in the image file."));
    return static_cast<std::uint32_t>(resource.size());
  }
  base::Status GetFileVersionInfo(std::u16string_view, std::span<std::uint8_t> data) override {
    // Copies as many bytes as the caller's buffer holds, so data must not be longer than resource;
    // GetFileVersionInfo sizes it from the call above.
    std::copy(resource.begin(), resource.begin() + static_cast<std::ptrdiff_t>(data.size()), data.begin());
    return {};
  }
  base::Result<VersionBlock> VerQueryValue(std::span<const std::uint8_t> data, std::u16string_view sub) override {
    if (query) return query(data, sub);
    return SystemVersionCalls().VerQueryValue(data, sub);
  }
};

TEST(VersionResource, BlocksByPath) {
  const auto r = Resource();
  auto root = QueryVersionBlock(r, u"\\");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->length, 52u);
  EXPECT_EQ(root->address[0], 0xBD);
  // The differing case of B0 and fileversion checks that names are compared without case.
  auto fv = QueryVersionBlock(r, u"\\StringFileInfo\\040904B0\\fileversion");
  ASSERT_TRUE(fv) << fv.error().Text();
  EXPECT_EQ(fv->length, 39u);  // units, with the NUL
  EXPECT_EQ(fv->address[0], '1');
  auto tr = QueryVersionBlock(r, u"\\VarFileInfo\\Translation");
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->length, 4u);
  // The names fail at three depths: the string, the language table and the top level.
  for (const char16_t* missing : {u"\\StringFileInfo\\040904b0\\ProductName", u"\\StringFileInfo\\04090000",
                                  u"\\Nothing"}) {
    auto b = QueryVersionBlock(r, missing);
    ASSERT_FALSE(b);
    EXPECT_EQ(WinErrorOf(b.error()), kErrorResourceTypeNotFound);
  }
}

TEST(VersionResource, DamagedBytesAreRefusedWithinBounds) {
  const auto r = Resource();
  // Every cut of the resource, and every byte set to 0xFF in turn: the walk
  // never reads past the bytes it was given (the sanitizers watch) and any
  // answer lies inside them.
  auto check = [](const std::vector<std::uint8_t>& bytes) {
    // The number is the size in bytes of one unit of the reported length: 1 for binary values, 2
    // for texts.
    const std::pair<const char16_t*, std::size_t> subs[] = {
        {u"\\", 1}, {u"\\VarFileInfo\\Translation", 1}, {u"\\StringFileInfo\\040904b0\\FileVersion", 2}};
    for (const auto& [sub, unit] : subs) {
      auto b = QueryVersionBlock(bytes, sub);
      // A refusal is a valid outcome for damaged bytes; what matters is where an answer lies when
      // there is one.
      if (!b) continue;
      // Strictly greater, since a node's header and key come before its value.
      ASSERT_GT(b->address, bytes.data());
      ASSERT_LE(b->address + b->length * unit, bytes.data() + bytes.size());
    }
  };
  // Begins with an empty resource and stops one byte short of the whole.
  for (std::size_t n = 0; n < r.size(); ++n) check(std::vector<std::uint8_t>(r.begin(), r.begin() + n));
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto bad = r;
    // This hits lengths, types, keys and values alike; in the high byte of a length it claims at
    // least 0xFF00 bytes.
    bad[i] = 0xFF;
    check(bad);
  }
  // The root's stored length still covers the whole resource, so a cut at 100 bytes fails at the
  // root, even though its fixed information ends at byte 92.
  EXPECT_FALSE(QueryVersionBlock(std::vector<std::uint8_t>(r.begin(), r.begin() + 100), u"\\"));
}

TEST(VersionData, ValuesAndFixedInformation) {
  FakeVersionCalls calls;
  auto data = GetFileVersionInfo(calls, "C:\\Windows\\System32\\ntoskrnl.exe");
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(calls.asked, u"C:\\Windows\\System32\\ntoskrnl.exe");
  EXPECT_EQ(data->QueryValue("FileVersion").value(), "10.0.19041.3120 (WinBuild.160101.0800)");
  EXPECT_EQ(data->QueryValue("CompanyName").value(), "Example Corp");
  auto fixed = data->GetFixedFileInfo();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Signature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->ProductVersion(), "10.0.19041.3120");
  // The error names the full block path that was tried, followed by the cause.
  EXPECT_EQ(data->QueryValue("ProductName").error().Text(),
            "failed to query \\StringFileInfo\\040904b0\\ProductName: The specified resource type cannot be found in "
            "the image file.");

  // Without the translation table no language is known and string values cannot be found, though
  // the text itself is there. The fixed information hangs on the root and is still read.
  calls.resource = Resource(true, false);
  data = GetFileVersionInfo(calls, "x.exe");
  ASSERT_TRUE(data);
  EXPECT_THAT(data->QueryValue("FileVersion").error().Text(), HasSubstr("failed to get list of languages: "));
  EXPECT_TRUE(data->GetFixedFileInfo());
}

TEST(VersionData, AnswersOutsideTheDataAreRefused) {
  FakeVersionCalls calls;
  auto data = GetFileVersionInfo(calls, "x.exe");
  ASSERT_TRUE(data);
  const std::uint8_t elsewhere[64] = {};
  struct Case {
    std::function<base::Result<VersionBlock>(std::span<const std::uint8_t>, std::u16string_view)> query;
    // An empty fixed_error skips the check of GetFixedFileInfo for that case.
    std::string value_error, fixed_error;
  };
  const Case cases[] = {
      {[&](auto, auto) { return VersionBlock{elsewhere, 4}; }, "invalid address", "invalid address"},
      // The very start of the data, and a block running past its end.
      {[](auto d, auto) { return VersionBlock{d.data(), 4}; }, "invalid address", "invalid address"},
      {[](auto d, auto) { return VersionBlock{d.data() + d.size() - 2, 4}; }, "invalid address", "invalid address"},
      {[](auto d, auto) { return VersionBlock{d.data() + 8, 0}; }, "failed to get list of languages", ""},
      // A text of no units.
      {[](auto d, std::u16string_view sub) -> base::Result<VersionBlock> {
         // The translation table is answered truthfully, so that QueryValue gets as far as its
         // second query and meets the empty text there.
         if (sub == u"\\VarFileInfo\\Translation") return QueryVersionBlock(d, sub);
         return VersionBlock{d.data() + 8, 0};
       },
       "failed to query \\StringFileInfo\\040904b0\\FileVersion", ""},
  };
  for (const auto& c : cases) {
    // data keeps a pointer to calls, so a new answer takes effect without loading the resource
    // again.
    calls.query = c.query;
    auto v = data->QueryValue("FileVersion");
    ASSERT_FALSE(v) << c.value_error;
    EXPECT_EQ(v.error().Text(), c.value_error);
    if (!c.fixed_error.empty()) {
      EXPECT_EQ(data->GetFixedFileInfo().error().Text(), c.fixed_error);
    }
  }
  calls.query = [](auto, auto) -> base::Result<VersionBlock> { return base::Unexpected("no such block"); };
  EXPECT_EQ(data->GetFixedFileInfo().error().Text(), "VerQueryValue failed for \\: no such block");
  // A default-constructed VersionData has no calls to ask; both queries must refuse before using
  // the null pointer.
  EXPECT_EQ(VersionData().GetFixedFileInfo().error().Text(), "use GetFileVersionInfo to initialize VersionData");
  EXPECT_EQ(VersionData().QueryValue("FileVersion").error().Text(), "use GetFileVersionInfo to initialize VersionData");
}

TEST(VersionData, ReadingFailures) {
  FakeVersionCalls calls;
  calls.resource.clear();
  EXPECT_EQ(GetFileVersionInfo(calls, "x.exe").error().Text(),
            "GetFileVersionInfoSize failed: The specified resource type cannot be found in the image file.");
  // The explicit length of 3 keeps the NUL in the path; built from the literal alone, the view
  // would end after the a.
  EXPECT_EQ(WinErrorOf(GetFileVersionInfo(calls, std::string_view("a\0b", 3)).error()), kErrorInvalidParameter);
  EXPECT_EQ(GetFileVersionInfo(SystemVersionCalls(), "x.exe").error().Text(),
            "GetFileVersionInfoSize failed: windows file version information is not available on this platform");
}

}  // namespace
}  // namespace platform::windows
