# The compose window and the quick reply over the application model.
target_link_libraries(bench_compose PRIVATE DuzaZiverApp Qt6::Test)
