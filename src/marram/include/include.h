#pragma once

// The collector's field definitions: the shared fields.yml and one text per
// module, registered under the application name "marram".

#include <string_view>

namespace marram::include {

// The name the definitions are registered under, which the agent (named
// otherwise) asks for.
inline constexpr std::string_view kApplication = "marram";

// Registers every asset once; later calls do nothing.
void Register();

// The generated registration of the encoded texts.
void RegisterAssets();

}  // namespace marram::include
