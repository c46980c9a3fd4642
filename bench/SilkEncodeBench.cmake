# The benchmark takes its speech from the reference bitstream the SILK tests carry.
target_compile_definitions(SilkEncodeBench PRIVATE SILK_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/Silk/data")
target_link_libraries(SilkEncodeBench PRIVATE opus)
target_include_directories(SilkEncodeBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
