# spandsp is linked only into this benchmark, as the reference DTMF receiver.
target_link_libraries(DtmfBench PRIVATE spandsp)
