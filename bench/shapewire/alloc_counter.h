#pragma once

#include <cstddef>

// Allocations made through the global operator new since the program began.
std::size_t AllocationCount();
