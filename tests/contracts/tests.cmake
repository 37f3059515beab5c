set(KEL_TEST_SOURCES
  interfaces_test.cc
  error_table_test.cc
  own_signature_test.cc
)
set(KEL_TEST_FLOORS contracts platform)
