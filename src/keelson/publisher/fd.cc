/*
 * Finds the open file an event carries in its metadata and closes it, for one event or a whole
 * batch.
 */
#include "keelson/publisher/fd.h"

#include "keelson/common/file/handle.h"

namespace keelson::publisher {

void CloseEventFile(const drift::Event& event, const logp::Logger& log) {
  if (event.meta.IsNull()) return;
  auto v = event.GetValue("@metadata.file");
  if (!v) return;
  const auto* f = common::file::AsFileHandle(*v);
  // A handle that is already closed gets neither the warning nor a second Close.
  if (!f || !f->IsOpen()) return;
  log.Warnf("fd close in event_loop defer, %s", f->Name());
  f->Close();
}

void CloseEventFiles(std::span<const Event> events, const logp::Logger& log) {
  for (const Event& e : events) CloseEventFile(e.content, log);
}

}  // namespace keelson::publisher
