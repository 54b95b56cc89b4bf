# The tests compress their own chunks.
target_link_libraries(${TARGET} PRIVATE PkgConfig::ZSTD)
