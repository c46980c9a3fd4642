# The built engine started as a child process on the private PulseAudio daemon of the sound
# tests; libpulse's simple API to record the speaker; libspeex for the far end's packets.
target_sources(SpeexLossBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(SpeexLossBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(SpeexLossBench PRIVATE SONOREL_BIN="$<TARGET_FILE:Sonorel>")
pkg_check_modules(SPEEX_LOSS_DEPS REQUIRED IMPORTED_TARGET libpulse-simple speex)
target_link_libraries(SpeexLossBench PRIVATE Boost::filesystem ZLIB::ZLIB PkgConfig::SPEEX_LOSS_DEPS)
add_dependencies(SpeexLossBench Sonorel)
