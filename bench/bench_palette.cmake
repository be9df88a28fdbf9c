target_link_libraries(bench_palette PRIVATE DuzaZiverApp Qt6::Test)
