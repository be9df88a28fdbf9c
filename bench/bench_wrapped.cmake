# The statistics and clean-up sheets over the application model.
target_link_libraries(bench_wrapped PRIVATE DuzaZiverApp Qt6::Test)
