# The tray tests drive the program like the program tests do.
include(${CMAKE_CURRENT_SOURCE_DIR}/window/test_program.cmake)
