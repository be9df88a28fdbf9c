# The harness's window capture over the real main window and reader.
target_link_libraries(bench_snapshot PRIVATE DuzaZiverApp Qt6::Test)
