# The session benchmark starts its own Dovecot through the test support code.
target_link_libraries(bench_session PRIVATE velk_test_support)
