# The engine program and the bare pjmedia program it is measured against, started as child
# processes; the private PulseAudio daemon of the sound tests.
add_executable(EngineStartBare ${CMAKE_CURRENT_SOURCE_DIR}/EngineStartBare.cpp)
target_compile_options(EngineStartBare PRIVATE ${SONOREL_WARNINGS})
target_include_directories(EngineStartBare PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(EngineStartBare PRIVATE PjsAudioDev Pjproject ZLIB::ZLIB)
sonorel_engine_bench(EngineStartBench)
target_compile_definitions(EngineStartBench PRIVATE ENGINE_START_BARE="$<TARGET_FILE:EngineStartBare>")
add_dependencies(EngineStartBench EngineStartBare)
