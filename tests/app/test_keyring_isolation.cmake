# Runs the keyring tests' program by hand on a session of keyring-session.sh.
add_dependencies(${TARGET} app_test_protect)
target_compile_definitions(${TARGET} PRIVATE ULVO_KEYRING_TEST_PROGRAM="$<TARGET_FILE:app_test_protect>"
                           ULVO_KEYRING_SESSION="${CMAKE_CURRENT_SOURCE_DIR}/app/keyring-session.sh")
