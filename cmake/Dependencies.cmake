# Third-party libraries, all from Debian packages (scripts/install-deps):
# scripts/deps/run/ lists what building the agent needs, scripts/deps/test/
# what the tests and benchmarks add.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
if(SKERRY_TESTS)
  find_package(GTest REQUIRED)
else()
  # A tree without tests (what running the agent needs) declares the test
  # binaries all the same, so the package lists need no conditions, but
  # builds none of them: the test frameworks need not be installed.
  foreach(t GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main)
    add_library(${t} INTERFACE IMPORTED)
  endforeach()
endif()
if(SKERRY_BENCH OR SKERRY_TESTS)
  find_package(benchmark REQUIRED)
else()
  add_library(benchmark::benchmark INTERFACE IMPORTED)
endif()
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# libcurl's OpenSSL build, whose contexts take our TLS settings.
find_package(CURL REQUIRED)

pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# Compression of object-storage uploads. liblzo2 is only the reference
# decoder of the tests and the yardstick of the benchmarks; the product's
# LZO1X is our own.
find_package(BZip2 REQUIRED)
find_package(Snappy REQUIRED)
if(SKERRY_BENCH OR SKERRY_TESTS)
  pkg_check_modules(LZO2 REQUIRED IMPORTED_TARGET lzo2)
else()
  add_library(PkgConfig::LZO2 INTERFACE IMPORTED)
endif()
# Command-line peers of the compression tests.
find_program(SKERRY_LZOP lzop)
find_program(SKERRY_GZIP gzip)
find_program(SKERRY_BZIP2 bzip2)
foreach(tool SKERRY_LZOP SKERRY_GZIP SKERRY_BZIP2)
  if(NOT ${tool})
    string(TOLOWER ${tool} name)
    string(REPLACE "skerry_" "" name ${name})
    set(${tool} ${name})
  endif()
endforeach()

# The pipeline language's parser tables (src/dsl/ast/grammar.y).
find_package(BISON 3.8 REQUIRED)

# Named time zones over the system tzdata (date::date-tz).
find_package(date REQUIRED)

# The Redis protocol client of the slow-log input.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

# The Kafka output's client library (with its mock cluster for the tests).
pkg_check_modules(RDKAFKA REQUIRED IMPORTED_TARGET rdkafka)
