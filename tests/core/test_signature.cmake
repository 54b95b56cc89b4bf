# The tests make their own key pairs and forged signatures with libsodium, and compare the
# built-in key with the build setting.
target_link_libraries(${TARGET} PRIVATE PkgConfig::SODIUM)
target_compile_definitions(${TARGET} PRIVATE ULVO_MANIFEST_PUBLIC_KEY="${ULVO_MANIFEST_PUBLIC_KEY}")
