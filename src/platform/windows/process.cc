#include "platform/windows/process.h"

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

base::Error ErrNotAvailable(std::string_view what) {
  return base::Error(base::Sprintf("windows %s is not available on this platform", what))
      .WithDetail(WinError{kErrorNotSupported});
}

}  // namespace platform::windows
