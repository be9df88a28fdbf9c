# The comparisons run thousands of statements; under the sanitizers on a
# loaded machine one test function can outlast Qt Test's five minutes, and
# the program ctest's usual ten.
set_property(TEST tst_store_kept APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1200000")
set_tests_properties(tst_store_kept PROPERTIES TIMEOUT 2400)
