# Builds the native side's fuzz targets with clang (see tests/core/fuzz.cmake) and runs each one
# for a short, bounded while in the suite. A longer run by hand, for example:
#   build/<preset>/app-fuzz/fuzz_json -dict=tests/app/fuzz/json.dict -max_total_time=600
#     <new-corpus-folder> tests/app/fuzz/corpus/json
if(NOT ULVO_FUZZ)
  return()
endif()
find_program(ULVO_FUZZ_CC NAMES clang-19 REQUIRED)

set(ULVO_APP_FUZZ_DIR ${CMAKE_BINARY_DIR}/app-fuzz)
set(ULVO_APP_FUZZ_TARGETS json loopback codes settings picture)
set(ULVO_APP_FUZZ_ARGS -DCMAKE_CXX_COMPILER=${ULVO_FUZZ_CXX} -DCMAKE_C_COMPILER=${ULVO_FUZZ_CC}
    -DCMAKE_BUILD_TYPE=Debug -DULVO_SOURCE_DIR=${PROJECT_SOURCE_DIR})
if(CCACHE_PROGRAM)
  list(APPEND ULVO_APP_FUZZ_ARGS -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
set(byproducts "")
foreach(name ${ULVO_APP_FUZZ_TARGETS})
  list(APPEND byproducts ${ULVO_APP_FUZZ_DIR}/fuzz_${name})
endforeach()
ExternalProject_Add(ulvo_app_fuzz
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/app/fuzz
  BINARY_DIR ${ULVO_APP_FUZZ_DIR}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${ULVO_APP_FUZZ_ARGS}
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${byproducts})

# New inputs go to corpus folders in the build tree; the seeds in the sources stay untouched.
set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/app/fuzz/corpus)
foreach(name ${ULVO_APP_FUZZ_TARGETS})
  file(MAKE_DIRECTORY ${ULVO_APP_FUZZ_DIR}/corpus/${name})
  set(dict "")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/app/fuzz/${name}.dict)
    set(dict -dict=${CMAKE_CURRENT_SOURCE_DIR}/app/fuzz/${name}.dict)
  endif()
  add_test(NAME app.fuzz_${name}
           COMMAND ${ULVO_APP_FUZZ_DIR}/fuzz_${name} -max_total_time=15 -timeout=10 -rss_limit_mb=2048 ${dict}
                   -print_final_stats=1 ${ULVO_APP_FUZZ_DIR}/corpus/${name} ${seeds}/${name})
  set_tests_properties(app.fuzz_${name} PROPERTIES TIMEOUT 120 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endforeach()
