# The welcome tour over the application model.
target_link_libraries(bench_onboarding PRIVATE DuzaZiverApp Qt6::Test)
