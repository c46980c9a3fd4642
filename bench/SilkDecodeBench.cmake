# The benchmark decodes the reference bitstream the SILK tests carry, beside libopus.
target_compile_definitions(SilkDecodeBench PRIVATE SILK_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/Silk/data")
target_link_libraries(SilkDecodeBench PRIVATE opus)
target_include_directories(SilkDecodeBench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
