# The crash sweep runs a small install program under a preloaded library that makes the k-th
# rename, fsync or write fail, or kills the process there. The library stays free of the
# sanitizers: it only counts and forwards, and must not pull in a second sanitizer runtime.
add_library(ulvo_fault_inject SHARED ${CMAKE_CURRENT_LIST_DIR}/fault_inject.c)
target_compile_options(ulvo_fault_inject PRIVATE -fno-sanitize=all)
target_link_options(ulvo_fault_inject PRIVATE -fno-sanitize=all)
target_link_libraries(ulvo_fault_inject PRIVATE ${CMAKE_DL_LIBS})

add_executable(core_crash_install_child ${CMAKE_CURRENT_LIST_DIR}/crash_install_child.cpp)
target_link_libraries(core_crash_install_child PRIVATE ulvo_core)

add_dependencies(${TARGET} ulvo_fault_inject core_crash_install_child)
target_compile_definitions(${TARGET} PRIVATE ULVO_FAULT_LIB="$<TARGET_FILE:ulvo_fault_inject>"
                           ULVO_CRASH_CHILD="$<TARGET_FILE:core_crash_install_child>")
target_link_libraries(${TARGET} PRIVATE PkgConfig::ZSTD)
