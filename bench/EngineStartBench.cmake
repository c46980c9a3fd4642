# The engine program and the bare pjmedia program it is measured against, started as child
# processes; the private PulseAudio daemon of the sound tests.
add_executable(EngineStartBare ${CMAKE_CURRENT_SOURCE_DIR}/EngineStartBare.cpp)
target_compile_options(EngineStartBare PRIVATE ${SONOREL_WARNINGS})
target_include_directories(EngineStartBare PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(EngineStartBare PRIVATE PjsAudioDev Pjproject ZLIB::ZLIB)
target_sources(EngineStartBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/Support/PulseDaemon.cpp
               ${CMAKE_SOURCE_DIR}/tests/Support/Subprocess.cpp)
target_include_directories(EngineStartBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(EngineStartBench PRIVATE SONOREL_BIN="$<TARGET_FILE:Sonorel>"
                           ENGINE_START_BARE="$<TARGET_FILE:EngineStartBare>")
target_link_libraries(EngineStartBench PRIVATE Boost::filesystem ZLIB::ZLIB)
add_dependencies(EngineStartBench Sonorel EngineStartBare)
