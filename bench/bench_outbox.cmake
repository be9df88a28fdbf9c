# Delivers to the test SMTP server and uses the engine test rig.
target_link_libraries(bench_outbox PRIVATE velk_test_support)
