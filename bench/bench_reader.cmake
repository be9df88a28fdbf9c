# The conversation page in a real web view, offscreen.
target_link_libraries(bench_reader PRIVATE DuzaZiverReading Qt6::Test)
