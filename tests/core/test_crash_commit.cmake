# The crash sweep runs a small install program under the preloaded fault library
# (tests/CMakeLists.txt) that makes the k-th rename, fsync or write fail, or kills the process
# there.
add_executable(core_crash_install_child ${CMAKE_CURRENT_LIST_DIR}/crash_install_child.cpp)
target_link_libraries(core_crash_install_child PRIVATE ulvo_core)

add_dependencies(${TARGET} ulvo_fault_inject core_crash_install_child)
target_compile_definitions(${TARGET} PRIVATE ULVO_FAULT_LIB="$<TARGET_FILE:ulvo_fault_inject>"
                           ULVO_CRASH_CHILD="$<TARGET_FILE:core_crash_install_child>")
target_link_libraries(${TARGET} PRIVATE PkgConfig::ZSTD)
