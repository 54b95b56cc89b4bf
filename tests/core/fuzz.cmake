# Builds the content store's fuzz targets with clang as a project of their own (the main build
# uses g++, which has no libFuzzer) and runs each one for a short, bounded while in the suite.
# A longer run by hand: build/<preset>/fuzz/fuzz_manifest -dict=tests/core/fuzz/manifest.dict
#   -max_total_time=600 <new-corpus-folder> tests/core/fuzz/corpus
# On by default in the sanitizer (dev) build, the one `make test` runs.
option(ULVO_FUZZ "Build the fuzz targets with clang and run them briefly in the tests" ${ULVO_SANITIZE})
if(NOT ULVO_FUZZ)
  return()
endif()

# Clang 19 is the first of Debian's that compiles our std::expected (libstdc++ 12) code.
find_program(ULVO_FUZZ_CXX NAMES clang++-19)
if(NOT ULVO_FUZZ_CXX)
  message(FATAL_ERROR "clang++-19 not found: run scripts/deps, or configure with -DULVO_FUZZ=OFF")
endif()

include(ExternalProject)
set(ULVO_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz)
set(ULVO_FUZZ_ARGS -DCMAKE_CXX_COMPILER=${ULVO_FUZZ_CXX} -DCMAKE_BUILD_TYPE=Debug
    -DULVO_SOURCE_DIR=${PROJECT_SOURCE_DIR})
if(CCACHE_PROGRAM)
  list(APPEND ULVO_FUZZ_ARGS -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(ulvo_fuzz
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz
  BINARY_DIR ${ULVO_FUZZ_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${ULVO_FUZZ_ARGS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ULVO_FUZZ_DIR}/fuzz_manifest)

# New inputs go to a corpus folder in the build tree; the seeds in the sources stay untouched.
file(MAKE_DIRECTORY ${ULVO_FUZZ_DIR}/corpus)
add_test(NAME core.fuzz_manifest
         COMMAND ${ULVO_FUZZ_DIR}/fuzz_manifest -max_total_time=20 -timeout=10 -rss_limit_mb=2048
                 -dict=${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/manifest.dict -print_final_stats=1
                 ${ULVO_FUZZ_DIR}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/core/fuzz/corpus)
set_tests_properties(core.fuzz_manifest PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
