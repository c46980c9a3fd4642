# The built engine started as a child process on the private PulseAudio daemon of the sound
# tests; libpulse's simple API to listen to the speaker.
target_sources(CallLatencyBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(CallLatencyBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(CallLatencyBench PRIVATE SONOREL_BIN="$<TARGET_FILE:Sonorel>")
pkg_check_modules(CALL_LATENCY_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(CallLatencyBench PRIVATE Boost::filesystem ZLIB::ZLIB PkgConfig::CALL_LATENCY_PULSE)
add_dependencies(CallLatencyBench Sonorel)
