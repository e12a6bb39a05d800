#pragma once

// The collector's field definitions: the shared fields.yml and one text per
// module, registered under the application name "marram".

namespace marram::include {

// Registers every asset once; later calls do nothing.
void Register();

// The generated registration of the encoded texts.
void RegisterAssets();

}  // namespace marram::include
