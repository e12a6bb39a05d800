# skerry_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [NO_TEST])
#
# One package = one directory under src/: its *.cc files (without *_test.cc)
# form the static library skerry_<name> (alias skerry::<name>), its *_test.cc
# files one test binary <name>_test run by CTest.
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
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE skerry_${name} ${PKG_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      ENVIRONMENT "SKERRY_SOURCE_DIR=${PROJECT_SOURCE_DIR};SKERRY_BINARY_DIR=${PROJECT_BINARY_DIR};TZ=UTC")
  endif()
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
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()
