# Uses the assistant and the test HTTPS server.
target_link_libraries(bench_assistant PRIVATE DuzaZiverAssistant velk_test_support)
