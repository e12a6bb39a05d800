#pragma once

// Where a test binary finds its files: absolute paths written into the binary
// when its build tree was configured, so it runs from any working directory.
// The build generates their definitions for every test binary
// (skerry_test_paths in cmake/Skerry.cmake); nothing else links them.

#include <string>
#include <string_view>

namespace base::testpaths {

// The source directory of the package whose tests the binary holds.
std::string_view PackageDir();
// The package's directory in the build tree.
std::string_view PackageBuildDir();
// The top of the source tree and of the build tree.
std::string_view SourceRoot();
std::string_view BuildRoot();

// rel (relative) under the package's source directory: InPackage("testdata/a.json").
inline std::string InPackage(std::string_view rel) {
  return std::string(PackageDir()).append("/").append(rel);
}
// rel under the top of the source tree: InSource("src/pagevault/testdata").
inline std::string InSource(std::string_view rel) {
  return std::string(SourceRoot()).append("/").append(rel);
}

}  // namespace base::testpaths
