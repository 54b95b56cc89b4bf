# The embedded page in a real window: one display at a time.
target_sources(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window/window_support.cpp)
target_include_directories(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window)
target_compile_definitions(${TARGET} PRIVATE ULVO_WINDOW_PROGRAM="${ULVO_WINDOW_PROGRAM}")
set(ULVO_TEST_PROPERTIES RESOURCE_LOCK display)
