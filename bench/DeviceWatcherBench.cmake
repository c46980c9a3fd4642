# The private PulseAudio daemon of the sound tests, and libpulse to load modules on it.
target_sources(DeviceWatcherBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(DeviceWatcherBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(DeviceWatcherBench PRIVATE Boost::filesystem)
