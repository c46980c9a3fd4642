# The built engine on the private PulseAudio daemon of the sound tests; libpulse's simple API
# to record the speaker; libopus for the far end's packets.
sonorel_engine_bench(OpusJitterBench)
pkg_check_modules(OPUS_JITTER_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(OpusJitterBench PRIVATE PkgConfig::OPUS_JITTER_PULSE)
