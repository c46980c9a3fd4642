# The built engine on the private PulseAudio daemon of the sound tests; libpulse's simple API
# to listen to the speaker.
sonorel_engine_bench(CallLatencyBench)
pkg_check_modules(CALL_LATENCY_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(CallLatencyBench PRIVATE PkgConfig::CALL_LATENCY_PULSE)
