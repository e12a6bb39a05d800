#include "platform/windows/process.h"

#include <functional>

#include "base/format.h"

namespace platform::windows {

OwnedHandle& OwnedHandle::operator=(OwnedHandle&& o) noexcept {
  if (this != &o) {
    if (close_) calls_->CloseHandle(h_);
    calls_ = o.calls_;
    h_ = o.h_;
    close_ = o.close_;
    o.close_ = false;
  }
  return *this;
}

OwnedHandle::~OwnedHandle() {
  if (close_) calls_->CloseHandle(h_);
}

base::Result<std::vector<std::uint8_t>> GetTokenInformation(ProcessCalls& calls, Handle token,
                                                            std::uint32_t information_class) {
  std::vector<std::uint8_t> buf(50);
  // Each round takes what the system asked for; a record that keeps growing
  // ends at the bound.
  for (int round = 0; round < 8; ++round) {
    std::uint32_t needed = 0;
    auto n = calls.GetTokenInformation(token, information_class, buf, needed);
    if (n) {
      buf.resize(std::min<std::size_t>(*n, buf.size()));
      return buf;
    }
    if (WinErrorOf(n.error()) != kErrorInsufficientBuffer) return base::Unexpected(n.error());
    if (needed <= buf.size() || needed > kMaxTokenInformation) {
      return base::Unexpected(base::Sprintf("token information of %d bytes", needed));
    }
    buf.assign(needed, 0);
  }
  return base::Unexpected("token information keeps growing");
}

base::Result<std::span<const std::uint8_t>> TokenSid(std::span<const std::uint8_t> record) {
  if (record.size() < 8) return base::Unexpected(base::Sprintf("token record of %d bytes", record.size()));
  std::uint64_t address = 0;
  for (std::size_t i = 8; i-- > 0;) address = address << 8 | record[i];
  const auto lo = reinterpret_cast<std::uintptr_t>(record.data());
  if (address < lo + 8 || address >= lo + record.size()) return base::Unexpected("invalid address");
  const std::span<const std::uint8_t> rest = record.subspan(address - lo);
  if (rest.size() < 8 || rest.size() < 8 + std::size_t{rest[1]} * 4) return base::Unexpected("invalid address");
  return rest.first(8 + std::size_t{rest[1]} * 4);
}

base::Result<std::string> SidToString(std::span<const std::uint8_t> sid) {
  // Revision 1, at most 15 sub-authorities.
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() < 8 + std::size_t{sid[1]} * 4) {
    return base::Unexpected(RawCallError(0, ""));
  }
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string out = base::Sprintf("S-%d-", sid[0]);
  out += authority >> 32 != 0 ? base::Sprintf("0x%012X", authority) : std::to_string(authority);
  for (std::size_t i = 0; i < sid[1]; ++i) {
    const std::size_t at = 8 + i * 4;
    const std::uint32_t sub = static_cast<std::uint32_t>(sid[at]) | static_cast<std::uint32_t>(sid[at + 1]) << 8 |
                              static_cast<std::uint32_t>(sid[at + 2]) << 16 |
                              static_cast<std::uint32_t>(sid[at + 3]) << 24;
    out += "-" + std::to_string(sub);
  }
  return out;
}

base::Result<std::size_t> ReadProcessMemory(ProcessCalls& calls, Handle h, std::uint64_t address,
                                            std::span<std::uint8_t> dest) {
  if (dest.empty()) return std::size_t{0};
  return calls.ReadProcessMemory(h, address, dest);
}

namespace {

std::uint64_t U64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

UnicodeString ReadUnicodeString(std::span<const std::uint8_t> b, std::size_t at) {
  UnicodeString s;
  s.Size = static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
  s.MaximumLength = static_cast<std::uint16_t>(b[at + 2] | b[at + 3] << 8);
  s.Buffer = U64(b, at + 8);
  return s;
}

}  // namespace

base::Result<ProcessBasicInformation> NtQueryProcessBasicInformation(ProcessCalls& calls, Handle h) {
  std::uint8_t buf[kSizeOfProcessBasicInformation] = {};
  std::uint32_t returned = 0;
  if (const std::uint32_t status = calls.NtQueryInformationProcess(h, 0, buf, returned); status != 0) {
    return base::Unexpected(NTStatusError(status));
  }
  if (returned < kSizeOfProcessBasicInformation) return base::Unexpected("bad size for PROCESS_BASIC_INFORMATION");
  // ExitStatus, PebBaseAddress, AffinityMask, BasePriority, UniqueProcessID,
  // InheritedFromUniqueProcessID: eight bytes each.
  return ProcessBasicInformation{U64(buf, 8), static_cast<std::int64_t>(U64(buf, 40))};
}

base::Result<UserProcessParams> GetUserProcessParams(ProcessCalls& calls, Handle h,
                                                     const ProcessBasicInformation& pbi) {
  std::uint8_t peb[40] = {};
  auto n = ReadProcessMemory(calls, h, pbi.PebBaseAddress, peb);
  if (!n) return base::Unexpected(n.error());
  if (*n < sizeof peb) return base::Unexpected(base::Sprintf("PEB: short read (%d/%d)", *n, sizeof peb));
  std::uint8_t params[kSizeOfRtlUserProcessParameters] = {};
  n = ReadProcessMemory(calls, h, U64(peb, 32), params);
  if (!n) return base::Unexpected(n.error());
  if (*n < sizeof params) {
    return base::Unexpected(base::Sprintf("RTL_USER_PROCESS_PARAMETERS: short read (%d/%d)", *n, sizeof params));
  }
  return UserProcessParams{ReadUnicodeString(params, 56), ReadUnicodeString(params, 112)};
}

base::Result<std::vector<std::string>> ByteSliceToStringSlice(std::span<const std::uint8_t> utf16) {
  if (utf16.size() % 2 != 0) utf16 = utf16.first(utf16.size() - 1);
  std::u16string line;
  for (std::size_t i = 0; i < utf16.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(utf16[i] | (utf16[i + 1] << 8));
    if (u == 0) break;
    line.push_back(u);
  }
  std::vector<std::string> out;
  if (line.empty()) return out;
  // The table of arguments is read to at most 8192 entries of 8192 units.
  for (const auto& arg : CommandLineToArgv(line)) {
    if (out.size() == 8192) break;
    out.push_back(UTF16ToUTF8(std::u16string_view(arg).substr(0, 8192)));
  }
  return out;
}

std::vector<std::uint8_t> UnicodeStringBuffer(std::uint16_t size) {
  return std::vector<std::uint8_t>(std::size_t{size} + size % 2 + 2, 0);
}

base::Result<std::vector<std::uint8_t>> ReadProcessUnicodeString(
    const std::function<base::Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read, std::uint16_t size,
    std::uint64_t address) {
  std::vector<std::uint8_t> buf = UnicodeStringBuffer(size);
  if (size == 0) return buf;
  auto n = read(address, std::span<std::uint8_t>(buf).first(size));
  if (!n) return base::Unexpected(n.error());
  if (*n != size) return base::Unexpected(base::Sprintf("unicode string: short read: (%d/%d)", *n, size));
  return buf;
}

base::Result<std::vector<std::uint8_t>> ReadProcessUnicodeString(ProcessCalls& calls, Handle h,
                                                          const UnicodeString& s) {
  return ReadProcessUnicodeString(
      [&](std::uint64_t address, std::span<std::uint8_t> dest) { return ReadProcessMemory(calls, h, address, dest); },
      s.Size, s.Buffer);
}

base::Error ErrNotAvailable(std::string_view what) {
  return base::Error(base::Sprintf("windows %s is not available on this platform", what))
      .WithDetail(WinError{kErrorNotSupported});
}

}  // namespace platform::windows
