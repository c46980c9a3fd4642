# speexdsp's echo canceller is the comparison for the linear echo reduction.
target_link_libraries(SbacpChainBench PRIVATE speexdsp)
target_include_directories(SbacpChainBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/SBACP)
