# A build of more than one default batch (over 17,000 rows) compared term by
# term with row-by-row writes: on a loaded machine under the sanitizers that
# function alone can outlast Qt Test's five minutes, and the program ctest's
# usual ten.
set_property(TEST tst_store_synthetic APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1200000")
set_tests_properties(tst_store_synthetic PROPERTIES TIMEOUT 1800)
