# The fixture key the configure step refuses in release builds (cmake/build_checks.cmake).
target_compile_definitions(${TARGET} PRIVATE ULVO_FIXTURE_MANIFEST_KEY="${ULVO_FIXTURE_MANIFEST_KEY}")
