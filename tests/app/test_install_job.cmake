# The killed-install case runs a small ULVO of its own as a child process (install_child.cpp).
add_executable(app_install_child ${CMAKE_CURRENT_LIST_DIR}/install_child.cpp)
target_link_libraries(app_install_child PRIVATE ulvo_app ulvo_test_support)
add_dependencies(${TARGET} app_install_child)
target_compile_definitions(${TARGET} PRIVATE ULVO_INSTALL_CHILD="$<TARGET_FILE:app_install_child>")
