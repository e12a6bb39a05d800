#pragma once

// For the servers' tests: a frame callback that hands each frame over as an
// event of the size the server reserved for it, as an input would, after
// calling inner.

#include <cstdint>
#include <span>

#include "marram/inputsource/budget.h"
#include "marram/inputsource/network.h"

namespace marram::inputsource::testing {

inline NetworkFunc HandedToBudget(BudgetPtr budget, NetworkFunc inner) {
  return [budget = std::move(budget), inner = std::move(inner)](std::span<const Frame> frames) {
    std::int64_t bytes = 0;
    for (const Frame& f : frames) bytes += f.bytes;
    inner(frames);
    budget->Handed(frames.size(), bytes);
  };
}

}  // namespace marram::inputsource::testing
