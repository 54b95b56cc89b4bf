# Tests that start the program: the X tools, the program itself, one display at a time.
target_sources(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window/window_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/window/x11_close.cpp)
target_include_directories(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(${TARGET} PRIVATE PkgConfig::X11)
target_compile_definitions(${TARGET} PRIVATE ULVO_WINDOW_PROGRAM="${ULVO_WINDOW_PROGRAM}")
add_dependencies(${TARGET} ulvo)
set(ULVO_TEST_PROPERTIES RESOURCE_LOCK display)
