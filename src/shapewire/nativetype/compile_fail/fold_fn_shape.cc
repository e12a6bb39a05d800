// Each SHAPE_* case registers a fold function of a shape that cannot work;
// the build must fail with the matching message.
#include "shapewire/nativetype/fold.h"

namespace nt = shapewire::nativetype;
using shapewire::ExtVisitor;
using shapewire::Status;
using shapewire::Visitor;

struct T {};

#if defined(SHAPE_NOT_FUNCTION)
static int not_a_function = 0;
auto opt = nt::Folders(not_a_function);
#elif defined(SHAPE_ARITY)
auto opt = nt::Folders([](const T*) -> Status { return {}; });
#elif defined(SHAPE_RESULT)
auto opt = nt::Folders([](const T*, ExtVisitor&) { return 0; });
#elif defined(SHAPE_FIRST_POINTER)
auto opt = nt::Folders([](T, ExtVisitor&) -> Status { return {}; });
#elif defined(SHAPE_SECOND_EXT)
auto opt = nt::Folders([](const T*, Visitor&) -> Status { return {}; });
#endif

int main() { return 0; }
