# The private PulseAudio daemon of the sound tests, and libpulse to load modules on it.
sonorel_pulse_bench(DeviceWatcherBench)
