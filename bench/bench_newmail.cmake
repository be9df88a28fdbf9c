# New mail through the alert panel and the notifications, over the application.
target_link_libraries(bench_newmail PRIVATE DuzaZiverApp Qt6::Test)
