# The engine program as a child process on the private PulseAudio daemon of the sound tests.
target_sources(DeviceSwitchBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(DeviceSwitchBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(DeviceSwitchBench PRIVATE SONOREL_BIN="$<TARGET_FILE:Sonorel>")
target_link_libraries(DeviceSwitchBench PRIVATE Boost::filesystem ZLIB::ZLIB DesktopWire)
add_dependencies(DeviceSwitchBench Sonorel)
