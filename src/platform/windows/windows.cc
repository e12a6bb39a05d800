/*
 * Turns raw system results into errors, text and lists without calling the system directly. Error
 * codes travel as details of base::Error, and WinErrorOf reads them back; the buffer loop for
 * image names relies on this to tell a short buffer from a real failure. The UTF-16 conversions
 * replace malformed input instead of failing, while UTF16BytesToString refuses an odd byte count.
 * CommandLineToArgv is a single pass that carries its quote and backslash state from one character
 * to the next.
 */
#include "platform/windows/windows.h"

#include "base/format.h"
#include "base/utf8.h"

namespace platform::windows {

const base::Error& ErrIOPending() {
  // Built once on first use, so every caller refers to the same object.
  static const base::Error e = base::Error("Overlapped I/O operation is in progress.").WithDetail(WinError{kErrorIOPending});
  return e;
}

base::Error RawCallError(std::uint32_t last_error, std::string_view system_text) {
  if (last_error == 0) {
    return base::Error("The parameter is incorrect.").WithDetail(WinError{kErrorInvalidParameter});
  }
  // The shared error has its own text; system_text is dropped here.
  if (last_error == kErrorIOPending) return ErrIOPending();
  return base::Error(std::string(system_text)).WithDetail(WinError{last_error});
}

std::uint32_t WinErrorOf(const base::Error& e) {
  const WinError* w = e.Detail<WinError>();
  // 0 stands for an error without a WinError detail.
  return w ? w->code : 0;
}

base::Error NTStatusError(std::uint32_t status) {
  return base::Error(base::Sprintf("ntstatus=%x", status)).WithDetail(NTStatus{status});
}

std::string UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // One unit is replaced and the next is read on its own, so a character after a lone
      // surrogate is kept.
      c = 0xFFFD;
    }
    base::AppendRune(out, c);
  }
  return out;
}

std::u16string UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const std::size_t n = base::DecodeRune(s, i, &c);
    if (n == 0) {
      c = base::kReplacementChar;
      // Moving on by one byte keeps the loop going and lets decoding resume at the next byte.
      i += 1;
    } else {
      i += n;
    }
    if (c >= 0x10000) {
      // The reverse of the pairing above: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D
      // and whose lower ten, 0x200, give DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

base::Result<UTF16Text> UTF16BytesToString(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) {
    return base::Unexpected(base::Sprintf("slice must have an even length (length=%d)", bytes.size()));
  }
  std::u16string units;
  UTF16Text out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char16_t u = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (u == 0) {
      // For the units a, NUL, b the NUL is at byte 2 and offset becomes 4; with nothing after the
      // NUL it stays -1.
      if (i + 2 < bytes.size()) out.offset = static_cast<std::int64_t>(i + 2);
      break;
    }
    units.push_back(u);
  }
  out.text = UTF16ToUTF8(units);
  return out;
}

std::string FixedFileInfo::ProductVersion() const {
  return base::Sprintf("%d.%d.%d.%d", ProductVersionMS >> 16, ProductVersionMS & 0xFFFF, ProductVersionLS >> 16,
                       ProductVersionLS & 0xFFFF);
}

base::Result<std::vector<std::uint32_t>> EnumProcesses(RawCalls& calls) {
  // Bounded: no machine runs 2^24 processes.
  for (std::size_t size = 128; size <= (1u << 24); size *= 2) {
    std::vector<std::uint32_t> ids(size, 0);
    auto bytes = calls.EnumProcesses(ids);
    if (!bytes) return base::Unexpected(bytes.error());
    // The result is in bytes, 4 for each identifier. A full table may have been cut short, so 512
    // bytes for 128 slots leads to another try with 256.
    if (*bytes / 4 < size) return ids;
  }
  return base::Unexpected("EnumProcesses: more than 16777216 processes");
}

base::Result<std::string> GetProcessImageFileName(RawCalls& calls, Handle h) {
  std::optional<base::Error> last;
  for (std::size_t size : {260u, 520u, 1040u}) {
    std::string buf(size, '\0');
    auto n = calls.GetProcessImageFileNameA(h, buf);
    if (n) {
      // The clamp keeps a reported count above the buffer size from extending the name with NULs.
      buf.resize(std::min<std::size_t>(*n, size));
      return buf;
    }
    if (WinErrorOf(n.error()) != kErrorInsufficientBuffer) return base::Unexpected(n.error());
    last = n.error();
  }
  // Set on each pass that reaches the end of the loop, so it holds a value here.
  return base::Unexpected(*last);
}

std::vector<std::u16string> CommandLineToArgv(std::u16string_view cmdline) {
  if (const auto nul = cmdline.find(u'\0'); nul != std::u16string_view::npos) cmdline = cmdline.substr(0, nul);
  std::vector<std::u16string> argv;
  if (cmdline.empty()) return argv;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  std::size_t i = 0;
  // The program name: no escapes at all.
  std::u16string first;
  if (cmdline[0] == u'"') {
    for (i = 1; i < cmdline.size() && cmdline[i] != u'"'; ++i) first.push_back(cmdline[i]);
    // Skips the closing quote if there is one. Text right behind it begins the next argument: "a"b
    // gives a and b.
    if (i < cmdline.size()) ++i;
  } else {
    for (; i < cmdline.size() && !blank(cmdline[i]); ++i) first.push_back(cmdline[i]);
  }
  argv.push_back(std::move(first));
  while (i < cmdline.size() && blank(cmdline[i])) ++i;
  // Blanks after the program name add no empty argument.
  if (i == cmdline.size()) return argv;
  argv.emplace_back();
  // Between characters this is 0 outside quotes and 1 inside; 2 and 3 occur only while a run of
  // quotes is being counted.
  int quotes = 0;
  std::size_t backslashes = 0;
  while (i < cmdline.size()) {
    const char16_t c = cmdline[i];
    std::u16string& arg = argv.back();
    if (blank(c) && quotes == 0) {
      backslashes = 0;
      while (i < cmdline.size() && blank(cmdline[i])) ++i;
      if (i < cmdline.size()) argv.emplace_back();
    } else if (c == u'\\') {
      // Backslashes are stored as they come and taken back if a quote follows. Three and a quote
      // lose 3 / 2 + 1 = 2, leaving one backslash and a literal quote.
      arg.push_back(c);
      ++backslashes;
      ++i;
    } else if (c == u'"') {
      if (backslashes % 2 == 0) {
        // 2n backslashes and a quote: n backslashes, and the quote opens or
        // closes.
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        // 2n+1 backslashes and a quote: n backslashes and a literal quote.
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back(u'"');
      }
      ++i;
      backslashes = 0;
      // A run of quotes: every third one is literal.
      while (i < cmdline.size() && cmdline[i] == u'"') {
        // The count includes the quote that opened the text: in "a""b" the middle pair brings it
        // to 3, which yields a"b and leaves quoted mode.
        if (++quotes == 3) {
          arg.push_back(u'"');
          quotes = 0;
        }
        ++i;
      }
      // Two quotes are an opening and a closing one, so blanks separate arguments again.
      if (quotes == 2) quotes = 0;
    } else {
      arg.push_back(c);
      backslashes = 0;
      ++i;
    }
  }
  return argv;
}

}  // namespace platform::windows
