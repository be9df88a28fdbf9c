# The comparisons run thousands of statements; under the sanitizers on a
# shared machine one test function can outlast Qt Test's five minutes.
set_property(TEST tst_store_kept APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=900000")
