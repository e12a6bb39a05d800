/*
 * Settles which ID the agent runs under by keeping it in a small JSON file. LoadMeta takes the
 * stored ID into info.id when there is one; otherwise it persists the ID that info already holds.
 * Content that cannot be read or decoded ends in an error and is left as it is, so a damaged file
 * is not replaced by a new identity. A new file is written in full under a temporary name before
 * it takes the real one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "keelson/cmd/instance/instance.h"
#include "keelson/common/file/file.h"
#include "keelson/common/jsonvalue.h"
#include "keelson/logp/logp.h"

namespace keelson::cmd::instance {

namespace {

// meta.json holds one short member; a larger file is not ours to read.
constexpr std::size_t kMaxMetaFile = 64 * 1024;

// The caller passes errno as an argument, so its value is taken before the formatting here could
// change it.
base::Error SysErr(std::string_view op, const std::string& path, int code) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(code)));
}

// The stored ID: empty when the file is empty or its "uuid" is empty or
// missing.
base::Result<std::string> DecodeMeta(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  // A blank file counts as holding no ID; handed to the parser, it would be a syntax error
  // instead.
  if (start == std::string::npos) return std::string();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Unexpected(base::Error(common::JSONFailureText(e.what())));
  }
  if (!j.is_object()) return base::Unexpected("meta is not a JSON object");
  auto it = j.find("uuid");
  // A null member is treated like a missing one, while a number or an object under the key is an
  // error.
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Unexpected("uuid is not a string");
  return it->get<std::string>();
}

// A write may take fewer bytes than asked, so the loop drops what was written and goes on with the
// rest; an interrupted call is repeated.
base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(SysErr("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

base::Status Drift::LoadMeta(const std::string& path) {
  logp::Debug("drift", "drift metadata path: %v", path);

  auto opened = common::file::OpenRegularFile(path);
  if (!opened) return base::Unexpected(base::Error("drift meta file failed to open", opened.error()));
  // Without an open file, or with one that yields an empty ID, control falls through to the
  // writing part.
  if (*opened) {
    auto text = common::file::ReadAtMost(**opened, kMaxMetaFile);
    (void)(*opened)->Close();
    if (!text) return base::Unexpected(base::Error("drift meta file reading error", text.error()));
    auto id = DecodeMeta(*text);
    if (!id) return base::Unexpected(base::Error("drift meta file reading error", base::Error(path, id.error())));
    if (!id->empty()) {
      info.id = *id;
      return {};
    }
  }

  // Write the current ID beside the file, then swap it in atomically: at
  // no moment is meta.json missing or partly written.
  const std::string tmp = path + ".new";
  // A file left by an interrupted run would make the exclusive open below fail, so it is removed
  // first; its absence is the normal case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Error("failed to create Drift meta file", SysErr("remove", tmp, errno)));
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Unexpected(base::Error("failed to create Drift meta file", SysErr("open", tmp, errno)));
  const std::string body = nlohmann::json{{"uuid", info.id}}.dump() + "\n";
  auto written = WriteAll(fd, body, tmp);
  // The data is forced to disk before the rotation gives it the real name. Sync and close run even
  // after a failed write, so the descriptor is released on each path.
  base::Status synced = ::fsync(fd) == 0 ? base::Status{} : base::Unexpected(SysErr("sync", tmp, errno));
  base::Status closed = ::close(fd) == 0 ? base::Status{} : base::Unexpected(SysErr("close", tmp, errno));
  // One failed step is enough to drop the temporary file and leave the file at path untouched.
  for (const base::Status* st : {&synced, &closed, &written}) {
    if (!*st) {
      ::unlink(tmp.c_str());
      return base::Unexpected(base::Error("drift meta file failed to write", st->error()));
    }
  }
  const auto replace_log = logp::RotatorLogger(logp::NewLogger("drift"));
  return common::file::SafeFileRotate(path, tmp, common::file::KeepOld::kYes, replace_log.get());
}

}  // namespace keelson::cmd::instance
