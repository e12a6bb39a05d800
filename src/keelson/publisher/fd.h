#pragma once

// Closing the open files that queued events carry, for every place where
// events can no longer reach their output.

#include <span>

#include "keelson/logp/logp.h"
#include "keelson/publisher/event.h"

namespace keelson::publisher {

// Closes the file under "@metadata.file" of the event, when it holds an
// open one, with the warning "fd close in event_loop defer, %s". Events
// without a file, or with another value there, are passed over.
void CloseEventFile(const drift::Event& event, const logp::Logger& log);

// Every event is visited, so a file-less event never shields the handles
// of the events after it.
void CloseEventFiles(std::span<const Event> events, const logp::Logger& log);

}  // namespace keelson::publisher
