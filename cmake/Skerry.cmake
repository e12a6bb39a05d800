# skerry_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [NO_TEST])
#
# One package = one directory under src/: its *.cc files (without *_test.cc)
# form the static library skerry_<name> (alias skerry::<name>), its *_test.cc
# files one test binary <name>_test run by CTest in the package's build
# directory. Tests find their files through base/testpaths.h.
function(skerry_package name)
  cmake_parse_arguments(PKG "NO_TEST;HEADER_ONLY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(skerry_${name} STATIC ${lib_sources})
    target_include_directories(skerry_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(skerry_${name} PUBLIC ${PKG_DEPS})
  else()
    add_library(skerry_${name} INTERFACE)
    target_include_directories(skerry_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(skerry_${name} INTERFACE ${PKG_DEPS})
  endif()
  add_library(skerry::${name} ALIAS skerry_${name})
  if(test_sources AND NOT PKG_NO_TEST)
    if(SKERRY_TESTS)
      add_executable(${name}_test ${test_sources})
    else()
      add_executable(${name}_test EXCLUDE_FROM_ALL ${test_sources})
    endif()
    target_link_libraries(${name}_test PRIVATE skerry_${name} ${PKG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    skerry_test_paths(${name}_test)
    add_test(NAME ${name} COMMAND ${name}_test)
    # Run outside the source tree: a test that reads a relative path fails
    # here as it would anywhere else.
    set_tests_properties(${name} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      ENVIRONMENT "TZ=UTC")
  endif()
endfunction()

# skerry_test_paths(<target>)
#
# Compiles the paths of base/testpaths.h into a test binary: the calling
# package's source and build directories and the tops of both trees. They
# live in one generated file per binary, so the tests' own objects stay the
# same in every checkout and the compiler cache serves them all.
function(skerry_test_paths target)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cc)
  file(CONFIGURE OUTPUT ${out} CONTENT [[
#include "base/testpaths.h"

namespace base::testpaths {

std::string_view PackageDir() { return R"__(@CMAKE_CURRENT_SOURCE_DIR@)__"; }
std::string_view PackageBuildDir() { return R"__(@CMAKE_CURRENT_BINARY_DIR@)__"; }
std::string_view SourceRoot() { return R"__(@PROJECT_SOURCE_DIR@)__"; }
std::string_view BuildRoot() { return R"__(@PROJECT_BINARY_DIR@)__"; }

}  // namespace base::testpaths
]] @ONLY)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# skerry_benchmark(<name> SOURCES <files>... DEPS <targets>...)
function(skerry_benchmark name)
  cmake_parse_arguments(BM "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${BM_SOURCES})
  target_link_libraries(${name} PRIVATE ${BM_DEPS} skerry_bench_support benchmark::benchmark)
endfunction()

# skerry_fuzz_test(NAME target): a bounded libFuzzer run of one target of
# scripts/fuzz (label "fuzz"). The script builds it with clang; without clang
# the test fails, so a missing fuzzer never passes unseen.
function(skerry_fuzz_test name target)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz ${target} 30 ${PROJECT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 1800)
endfunction()
