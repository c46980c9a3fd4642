# The private PulseAudio daemon of the sound tests; libpulse's simple API for the plain loop.
target_sources(AudioStreamBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(AudioStreamBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(AudioStreamBench PRIVATE Boost::filesystem)
find_package(PkgConfig REQUIRED)
pkg_check_modules(AUDIOSTREAMBENCH_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(AudioStreamBench PRIVATE PkgConfig::AUDIOSTREAMBENCH_PULSE)
