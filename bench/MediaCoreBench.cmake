# The clocked test device of the media tests plays the sound card here too.
target_sources(MediaCoreBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/VdiSonorel/TestSndDevice.cpp)
target_include_directories(MediaCoreBench PRIVATE ${CMAKE_SOURCE_DIR}/tests/VdiSonorel ${CMAKE_SOURCE_DIR}/tests)
