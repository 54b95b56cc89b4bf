# The page in a real window on the real commands, against the fake service.
target_sources(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window/window_support.cpp)
target_include_directories(${TARGET} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/window ${CMAKE_CURRENT_SOURCE_DIR}/app)
target_compile_definitions(${TARGET} PRIVATE ULVO_WINDOW_PROGRAM="${ULVO_WINDOW_PROGRAM}")
target_link_libraries(${TARGET} PRIVATE ulvo_fake)
set(ULVO_TEST_PROPERTIES RESOURCE_LOCK display)
