// Each SHAPE_* case registers an unfold function of a shape that cannot
// work; the build must fail with the matching message.
#include "shapewire/nativetype/unfold.h"

namespace nt = shapewire::nativetype;
using shapewire::Status;

struct T {};
struct NotAState {};

#if defined(SHAPE_ARITY)
auto opt = nt::Unfolders([](T*, int, int) -> Status { return {}; });
#elif defined(SHAPE_TARGET_POINTER)
auto opt = nt::Unfolders([](T, int) -> Status { return {}; });
#elif defined(SHAPE_PRIMITIVE)
auto opt = nt::Unfolders([](T*, std::vector<int>) -> Status { return {}; });
#elif defined(SHAPE_STATE_RESULT)
auto opt = nt::Unfolders([](T*) { return NotAState{}; });
#elif defined(SHAPE_NOT_FUNCTION)
static int not_a_function = 0;
auto opt = nt::Unfolders(not_a_function);
#endif

int main() {
  nt::Unfolder u;
  return opt(u) ? 0 : 1;
}
