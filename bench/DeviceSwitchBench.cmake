# The engine program as a child process on the private PulseAudio daemon of the sound tests.
sonorel_engine_bench(DeviceSwitchBench)
target_link_libraries(DeviceSwitchBench PRIVATE DesktopWire)
