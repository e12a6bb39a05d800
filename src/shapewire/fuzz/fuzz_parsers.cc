// libFuzzer target for the three push parsers, chosen at build time with
// FUZZ_JSON, FUZZ_CBOR or FUZZ_UBJSON. Each input is parsed whole and again
// cut in two, into one Unfolder that builds a dynamic value and then a
// record of typed sequences and maps, so the parser, the bounds on lengths
// and nesting, and the generated unfolder states all see garbled input.
// After every Reset the Unfolder's stacks must be as a new one's: a state
// that pushed more than it popped would show there first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "shapewire/nativetype/unfold.h"

#if defined(FUZZ_JSON)
#include "shapewire/json/parser.h"
using Parser = shapewire::json::Parser;
#elif defined(FUZZ_CBOR)
#include "shapewire/cborl/parser.h"
using Parser = shapewire::cborl::Parser;
#else
#include "shapewire/ubjson/parser.h"
using Parser = shapewire::ubjson::Parser;
#endif

namespace {

using shapewire::ObjectOf;
using shapewire::nativetype::Unfolder;

// Typed containers under keys that short inputs reach ("a" to "h").
struct Typed {
  std::vector<std::int64_t> a;
  std::vector<std::uint8_t> b;
  ObjectOf<double> c;
  base::ValueList d;
  ObjectOf<std::string> e;
  std::vector<bool> f;
  base::ValueMap g;
  std::vector<float> h;
  static constexpr auto Fields() {
    return std::tuple{base::Field("A", &Typed::a), base::Field("B", &Typed::b), base::Field("C", &Typed::c),
                      base::Field("D", &Typed::d), base::Field("E", &Typed::e), base::Field("F", &Typed::f),
                      base::Field("G", &Typed::g), base::Field("H", &Typed::h)};
  }
};

void ResetBalanced(Unfolder& u) {
  static const auto fresh = Unfolder().Snapshot();
  u.Reset();
  if (!(u.Snapshot() == fresh)) std::abort();
}

template <class T>
void Run(Unfolder& u, std::string_view in) {
  {
    T v{};
    if (u.SetTarget(&v)) {
      Parser p(u);
      (void)p.Parse(in);
    }
    ResetBalanced(u);
  }
  {
    T v{};
    if (u.SetTarget(&v)) {
      Parser p(u);
      const std::size_t cut = in.size() / 2;
      if (p.Write(in.substr(0, cut))) (void)p.Write(in.substr(cut));
    }
    ResetBalanced(u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // One Unfolder for every run, as its users keep one and reset it.
  static Unfolder u;
  Run<base::Value>(u, in);
  Run<Typed>(u, in);
  return 0;
}
