/*
 * Reads version resources in two layers. QueryVersionBlock walks the tree of nodes in the raw
 * bytes, with ReadNode checking each node against its parent's end before anything in it is used.
 * VersionData sits above VersionCalls, which may answer with any address, so its queries pass each
 * answer through Inside before reading it. GetFileVersionInfo produces a filled VersionData by
 * asking for the size first and then for the bytes.
 */
#include "platform/windows/version.h"

#include "base/format.h"
#include "base/utf8.h"

namespace platform::windows {

namespace {

// Little-endian and without a bounds check of its own: the caller must know that b[at + 1] exists.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) | static_cast<std::uint32_t>(U16(b, at + 2)) << 16;
}

// Folds ASCII letters and leaves other units as they are, so names with other letters must match
// exactly.
char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays. Offsets count from the start of the
// resource, not of the node.
constexpr std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One node of the resource: wLength, wValueLength, wType, the key up to its
// NUL, padding, the value, padding, then the children up to wLength.
struct Node {
  std::size_t begin = 0, end = 0;  // the node's bytes in the resource
  std::u16string key;
  std::size_t value = 0;           // offset of the value
  std::uint32_t value_length = 0;  // as stored: bytes, or units for texts
  std::size_t children = 0;        // offset of the first child
};

base::Error NotFound() {
  return RawCallError(kErrorResourceTypeNotFound, "The specified resource type cannot be found in the image file.");
}

// The node at begin, which must end by limit.
base::Result<Node> ReadNode(std::span<const std::uint8_t> data, std::size_t begin, std::size_t limit) {
  // The three header words take 6 bytes and must be inside the limit before they are read.
  if (begin + 6 > limit) return base::Unexpected(NotFound());
  Node n;
  n.begin = begin;
  const std::size_t length = U16(data, begin);
  n.value_length = U16(data, begin + 2);
  const std::uint16_t type = U16(data, begin + 4);
  // A length under 6 would end the node inside its own header. Refusing it also keeps the sibling
  // scan moving, since a node then ends after it begins.
  if (length < 6 || begin + length > limit) return base::Unexpected(NotFound());
  n.end = begin + length;
  std::size_t at = begin + 6;
  for (;; at += 2) {
    // The key's NUL must lie inside the node; without this check a key lacking one would be read
    // on into the next node.
    if (at + 2 > n.end) return base::Unexpected(NotFound());
    const char16_t u = U16(data, at);
    if (u == 0) break;
    n.key.push_back(u);
  }
  // at is the offset of the NUL. For a root named VS_VERSION_INFO, 15 units, it is 6 + 30 = 36;
  // the value then starts at Align4(38) = 40, and after 52 bytes of value the children start at
  // 92.
  n.value = Align4(at + 2);
  // Type 1 marks a text, whose length counts units of two bytes; other values count bytes.
  std::size_t value_bytes = type == 1 ? std::size_t{n.value_length} * 2 : n.value_length;
  if (n.value + value_bytes > n.end) {
    // Texts of some resources count bytes rather than units: the units that
    // fit are kept, so a block never reaches past its node.
    if (type != 1 || n.value + n.value_length > n.end) return base::Unexpected(NotFound());
    // The check above has put n.value at or before n.end, so the subtraction cannot wrap. A text
    // of 8 bytes stored with length 8 claims 16 bytes; if the node ends after the 8, 4 units are
    // kept.
    n.value_length = static_cast<std::uint32_t>((n.end - n.value) / 2);
    value_bytes = std::size_t{n.value_length} * 2;
  }
  // Padding after the value may run past the end of a node without children; the clamp makes its
  // child range empty.
  n.children = std::min(Align4(n.value + value_bytes), n.end);
  return n;
}

}  // namespace

// Starts at the root and descends one name at a time. The result points into data and is valid for
// as long as those bytes are.
base::Result<VersionBlock> QueryVersionBlock(std::span<const std::uint8_t> data, std::u16string_view sub_block) {
  auto node = ReadNode(data, 0, data.size());
  if (!node) return base::Unexpected(node.error());
  std::size_t depth = 0;
  while (!sub_block.empty()) {
    while (!sub_block.empty() && sub_block.front() == u'\\') sub_block.remove_prefix(1);
    if (sub_block.empty()) break;
    const auto slash = sub_block.find(u'\\');
    const std::u16string_view name = sub_block.substr(0, slash);
    // The rest keeps its leading backslash, which the next round strips: \VarFileInfo\Translation
    // gives VarFileInfo and leaves \Translation.
    sub_block = slash == std::u16string_view::npos ? std::u16string_view() : sub_block.substr(slash);
    // At most eight names are followed, however long the path.
    if (++depth > 8) return base::Unexpected(NotFound());
    std::optional<Node> found;
    // Siblings are tried in order and the first match wins. A malformed node ahead of the match
    // ends the whole query, because its length is needed to find the next one.
    for (std::size_t at = node->children; at < node->end;) {
      auto child = ReadNode(data, at, node->end);
      if (!child) return base::Unexpected(child.error());
      if (SameName(child->key, name)) {
        found = std::move(*child);
        break;
      }
      at = Align4(child->end);
    }
    if (!found) return base::Unexpected(NotFound());
    node = std::move(*found);
  }
  return VersionBlock{data.data() + node->value, node->value_length};
}

base::Result<std::span<const std::uint8_t>> VersionData::Inside(const VersionBlock& b, std::size_t bytes) const {
  const auto* begin = bytes_.data();
  const auto* end = begin + bytes_.size();
  // Compared as integers: the address may point anywhere.
  const auto at = reinterpret_cast<std::uintptr_t>(b.address);
  const auto lo = reinterpret_cast<std::uintptr_t>(begin);
  const auto hi = reinterpret_cast<std::uintptr_t>(end);
  // An address equal to the start is refused: the root's header lies there, never a value.
  // Comparing bytes with hi - at avoids the overflow that at + bytes could have.
  if (at <= lo || at >= hi || bytes > hi - at) return base::Unexpected("invalid address");
  return std::span<const std::uint8_t>(begin + (at - lo), bytes);
}

base::Result<std::string> VersionData::QueryValue(std::string_view name) const {
  if (calls_ == nullptr || bytes_.empty()) return base::Unexpected("use GetFileVersionInfo to initialize VersionData");
  auto langs = calls_->VerQueryValue(bytes_, u"\\VarFileInfo\\Translation");
  if (!langs) return base::Unexpected(base::Error("failed to get list of languages", langs.error()));
  if (langs->length == 0) return base::Unexpected("failed to get list of languages");
  // The first entry is two 16-bit words, language and then code page: bytes 09 04 b0 04 read as
  // 0409 and 04b0, which makes the block name 040904b0.
  auto table = Inside(*langs, 4);
  if (!table) return base::Unexpected(table.error());
  const std::string sub = base::Sprintf("\\StringFileInfo\\%04x%04x\\%v", U16(*table, 0), U16(*table, 2), name);
  auto value = calls_->VerQueryValue(bytes_, UTF8ToUTF16(sub));
  if (!value) return base::Unexpected(base::Error(base::Sprintf("failed to query %v", sub), value.error()));
  if (value->length == 0) return base::Unexpected(base::Sprintf("failed to query %v", sub));
  // The length is in units here, hence the doubling. Decoding stops at the first NUL, so a
  // terminator counted in the length does not reach the result.
  auto text = Inside(*value, std::size_t{value->length} * 2);
  if (!text) return base::Unexpected(text.error());
  auto decoded = UTF16BytesToString(*text);
  if (!decoded) return base::Unexpected(base::Error("failed to decode UTF16 data", decoded.error()));
  return decoded->text;
}

base::Result<FixedFileInfo> VersionData::GetFixedFileInfo() const {
  if (calls_ == nullptr || bytes_.empty()) return base::Unexpected("use GetFileVersionInfo to initialize VersionData");
  auto root = calls_->VerQueryValue(bytes_, u"\\");
  if (!root) return base::Unexpected(base::Error("VerQueryValue failed for \\", root.error()));
  // Thirteen fields of 4 bytes; the last U32 below reads bytes 48 to 51.
  auto b = Inside(*root, 52);
  if (!b) return base::Unexpected(b.error());
  FixedFileInfo f;
  // The order is the layout of the record: entry i is read from byte i * 4, so ProductVersionMS at
  // index 4 comes from byte 16. Reordering the list changes what each field receives.
  std::uint32_t* fields[] = {&f.Signature,        &f.StrucVersion,     &f.FileVersionMS, &f.FileVersionLS,
                             &f.ProductVersionMS, &f.ProductVersionLS, &f.FileFlagsMask, &f.FileFlags,
                             &f.FileOS,           &f.FileType,         &f.FileSubtype,   &f.FileDateMS,
                             &f.FileDateLS};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = U32(*b, i * 4);
  return f;
}

base::Result<VersionData> GetFileVersionInfo(VersionCalls& calls, std::string_view path) {
  // A NUL inside the path would end it early for the system and name another file. RawCallError(0,
  // "") turns this into the invalid-parameter error, before any call is made.
  if (path.find('\0') != std::string_view::npos) return base::Unexpected(RawCallError(0, ""));
  const std::u16string wide = UTF8ToUTF16(path);
  auto size = calls.GetFileVersionInfoSize(wide);
  if (!size) return base::Unexpected(base::Error("GetFileVersionInfoSize failed", size.error()));
  // Checked before the buffer is allocated, so a reported size cannot demand more than 1 MiB.
  if (*size > kMaxVersionInfoSize) {
    return base::Unexpected(base::Sprintf("GetFileVersionInfoSize failed: a resource of %d bytes", *size));
  }
  std::vector<std::uint8_t> data(*size);
  if (auto st = calls.GetFileVersionInfo(wide, data); !st) {
    return base::Unexpected(base::Error("GetFileVersionInfo failed", st.error()));
  }
  return VersionData(std::move(data), calls);
}

}  // namespace platform::windows
