# The application model over the core.
target_link_libraries(bench_model PRIVATE DuzaZiverModel)
