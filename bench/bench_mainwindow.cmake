# The main window over the application model.
target_link_libraries(bench_mainwindow PRIVATE DuzaZiverApp Qt6::Test)
