# Dozens of folders' worth of mail through a real server, some of it through
# a proxy that keeps dropping the connection: on a loaded machine under the
# sanitizers the whole program takes longer than the usual ten minutes.
set_tests_properties(tst_session_dovecot PROPERTIES TIMEOUT 1800)
