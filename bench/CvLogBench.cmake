find_package(spdlog REQUIRED)
target_link_libraries(CvLogBench PRIVATE spdlog::spdlog)
