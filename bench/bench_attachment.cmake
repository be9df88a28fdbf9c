# The attachment benchmark starts its own Dovecot through the test support code.
target_link_libraries(bench_attachment PRIVATE velk_test_support)
