# The private PulseAudio daemon of the sound tests; libpulse's simple API for the plain loop.
sonorel_pulse_bench(AudioStreamBench)
pkg_check_modules(AUDIOSTREAMBENCH_PULSE REQUIRED IMPORTED_TARGET libpulse-simple)
target_link_libraries(AudioStreamBench PRIVATE PkgConfig::AUDIOSTREAMBENCH_PULSE)
