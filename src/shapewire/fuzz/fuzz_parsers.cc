// libFuzzer target for the three push parsers, chosen at build time with
// FUZZ_JSON, FUZZ_CBOR or FUZZ_UBJSON. Each input is parsed whole and again
// cut in two, into an Unfolder that builds a dynamic value, so the parser,
// the bounds on lengths and nesting, and the unfolder all see garbled input.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    base::Value v;
    shapewire::nativetype::Unfolder u;
    (void)u.SetTarget(&v);
    Parser p(u);
    (void)p.Parse(in);
  }
  {
    base::Value v;
    shapewire::nativetype::Unfolder u;
    (void)u.SetTarget(&v);
    Parser p(u);
    const std::size_t cut = size / 2;
    if (p.Write(in.substr(0, cut))) (void)p.Write(in.substr(cut));
  }
  return 0;
}
