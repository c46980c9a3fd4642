# zlib's crc32 is the reference the session layer's throughput is measured against.
target_link_libraries(SessTranspBench PRIVATE z)
