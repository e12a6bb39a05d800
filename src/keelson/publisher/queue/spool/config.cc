/*
 * Turns a queue's settings section into a running spool queue. ReadSettings unpacks the section
 * over the defaults, which also runs the checks in Validate, then clamps the values into the form
 * NewSpool takes. Create passes the result on, so bad settings fail before a file is opened.
 * Register makes Create reachable through the queue registry.
 */
#include "keelson/publisher/queue/spool/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "keelson/common/cfgwarn/cfgwarn.h"
#include "keelson/common/config.h"
#include "keelson/paths/paths.h"
#include "keelson/publisher/queue/registry.h"
#include "keelson/publisher/queue/spool/spool.h"

namespace keelson::publisher::queue::spool {

base::Status codecSetting::Unpack(const std::string& text) {
  std::string lower = text;
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "json") {
    id = codecID::json;
  } else if (lower == "ubjson") {
    id = codecID::ubjson;
  } else if (lower == "cbor") {
    id = codecID::cborl;
  } else {
    // The message quotes the text as given, not the lowered copy, and id keeps its previous value.
    return base::Unexpected(base::Errorf("codec '%v' not available", text));
  }
  return {};
}

std::string ModeText(std::uint32_t mode) {
  std::string out(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR:
      out[0] = 'd';
      break;
    case S_IFLNK:
      out[0] = 'l';
      break;
    case S_IFIFO:
      out[0] = 'p';
      break;
    case S_IFSOCK:
      out[0] = 's';
      break;
    case S_IFCHR:
      out[0] = 'c';
      break;
    case S_IFBLK:
      out[0] = 'b';
      break;
    case S_IFREG:
    // A bare permission value such as 0600 has no type bits and is shown like a regular file; bits
    // outside the type and 07777 turn the first character into '?'.
    case 0:
      if ((mode & ~std::uint32_t{S_IFMT | 07777}) != 0) out[0] = '?';
      break;
    default:
      out[0] = '?';
      break;
  }
  static constexpr char kRWX[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400u >> i)) out[1 + i] = kRWX[i];
  }
  // Must run after the rwx loop, since it reads the execute character it replaces: 04711 has owner
  // x, so position 3 becomes 's', while 02640 lacks group x, so position 6 becomes 'S'.
  const auto special = [&](int pos, std::uint32_t bit, char set, char unset) {
    if (!(mode & bit)) return;
    out[pos] = out[pos] == '-' ? unset : set;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return out;
}

base::Status pathConfig::Validate() const {
  std::vector<base::Error> errs;
  if (MaxSize.value < kMinMaxSize) errs.emplace_back("max size must be larger 1MiB");
  // Special bits are refused as a whole, and the owner's read and write bits are checked only for
  // a plain mode, so one bad mode is not reported twice over.
  if ((Permissions & ~std::uint32_t{0777}) != 0) {
    errs.push_back(base::Errorf("permissions %v are not regular file permissions", ModeText(Permissions)));
  } else {
    if ((Permissions & 0400) == 0) errs.emplace_back("file must be readable by current user");
    if ((Permissions & 0200) == 0) errs.emplace_back("file must be writable by current user");
  }
  // Equal sizes are refused too: the file must be larger than one page.
  if (PageSize.value >= MaxSize.value) {
    errs.push_back(base::Errorf("page_size (%v) must be less then size (%v)", PageSize.value, MaxSize.value));
  }
  if (errs.empty()) return {};
  return base::Unexpected(base::JoinErrors(errs));
}

base::Result<Resolved> ReadSettings(const common::Config& section, Eventer* eventer) {
  config cfg;
  // A section that tests false leaves the defaults in place.
  if (section) {
    if (auto st = section.Unpack(&cfg); !st) return base::Unexpected(st.error());
  }
  Resolved r;
  r.path = !cfg.File.Path.empty() ? cfg.File.Path : paths::Resolve("data", "spool.dat");
  Settings& s = r.settings;
  s.Mode = static_cast<mode_t>(cfg.File.Permissions);
  s.File.MaxSize = static_cast<std::uint64_t>(cfg.File.MaxSize.value);
  s.File.PageSize = static_cast<std::uint32_t>(cfg.File.PageSize.value);
  s.File.Prealloc = cfg.File.Prealloc;
  // Clamped while still signed; a negative size cast to unsigned would become a huge buffer.
  s.WriteBuffer = static_cast<std::uint64_t>(std::max<std::int64_t>(cfg.Write.BufferSize.value, 0));
  s.eventer = eventer;
  // A flush timeout below the minimum is raised, so 10ms becomes 100ms; zero does not switch the
  // timer off here.
  s.WriteFlushTimeout = std::max<std::chrono::nanoseconds>(cfg.Write.FlushTimeout, kMinInFlushTimeout);
  // Zero or a negative count becomes 0, which means no flush by event count.
  s.WriteFlushEvents = cfg.Write.FlushEvents > 0 ? static_cast<std::uint64_t>(cfg.Write.FlushEvents) : 0;
  s.ReadFlushTimeout = std::max<std::chrono::nanoseconds>(cfg.Read.FlushTimeout, std::chrono::nanoseconds{0});
  s.Codec = cfg.Write.Codec.id;
  return r;
}

base::Result<std::shared_ptr<Queue>> Create(Eventer* eventer, const logp::Logger* logger,
                                            const common::Config& section) {
  common::cfgwarn::Beta("Spooling to disk is beta");
  auto r = ReadSettings(section, eventer);
  if (!r) return base::Unexpected(r.error());
  // Made on the first call that gets this far and never deleted, so it stays usable during static
  // destruction.
  static const logp::Logger* defaultLogger = new logp::Logger(logp::NewLogger("spool"));
  auto s = NewSpool(logger ? *logger : *defaultLogger, r->path, r->settings);
  if (!s) return base::Unexpected(s.error());
  return std::shared_ptr<Queue>(std::move(*s));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The lookup leaves an existing "spool" entry alone, because filing a duplicate name stops the
    // program.
    if (FindFactory("spool") == nullptr) RegisterType("spool", &Create);
  });
}

}  // namespace keelson::publisher::queue::spool
