# FFTW is linked only into this benchmark, as the reference for the SBACP transforms.
target_link_libraries(SbacpBench PRIVATE fftw3f)
