# The built engine started as a child process on the private PulseAudio daemon of the sound
# tests; libpulse's simple API to record the speaker; libopus for the far end's packets.
target_sources(OpusJitterBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(OpusJitterBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(OpusJitterBench PRIVATE SONOREL_BIN="$<TARGET_FILE:Sonorel>")
pkg_check_modules(OPUS_JITTER_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(OpusJitterBench PRIVATE Boost::filesystem ZLIB::ZLIB PkgConfig::OPUS_JITTER_PULSE)
add_dependencies(OpusJitterBench Sonorel)
