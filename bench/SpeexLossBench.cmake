# The built engine on the private PulseAudio daemon of the sound tests; libpulse's simple API
# to record the speaker; libspeex for the far end's packets.
sonorel_engine_bench(SpeexLossBench)
pkg_check_modules(SPEEX_LOSS_DEPS REQUIRED IMPORTED_TARGET libpulse-simple speex)
target_link_libraries(SpeexLossBench PRIVATE PkgConfig::SPEEX_LOSS_DEPS)
