#pragma once

// Warnings for settings that are in beta or experimental, written by the
// logger "cfgwarn" with the caller of Beta/Experimental as the entry's caller.

#include <string>

#include "keelson/logp/logp.h"

namespace keelson::common::cfgwarn {

template <class... A>
void Beta(logp::Loc f, const A&... args) {
  const std::string format = "BETA: " + std::string(f.text);
  logp::NewLogger("cfgwarn").Warnf(logp::Loc(format, f.where), args...);
}

template <class... A>
void Experimental(logp::Loc f, const A&... args) {
  const std::string format = "EXPERIMENTAL: " + std::string(f.text);
  logp::NewLogger("cfgwarn").Warnf(logp::Loc(format, f.where), args...);
}

}  // namespace keelson::common::cfgwarn
