target_link_libraries(bench_startup PRIVATE DuzaZiverApp)
target_compile_definitions(bench_startup PRIVATE DUZAZIVER_BINARY="$<TARGET_FILE:duzaziver>")
add_dependencies(bench_startup duzaziver)
