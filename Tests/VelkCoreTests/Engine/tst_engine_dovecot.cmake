# Whole sync cycles through a proxy that keeps dropping the connection: on a
# loaded machine under the sanitizers one of them can outlast Qt Test's five
# minutes a function, and the program ctest's usual ten.
set_property(TEST tst_engine_dovecot APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=1200000")
set_tests_properties(tst_engine_dovecot PROPERTIES TIMEOUT 1800)
