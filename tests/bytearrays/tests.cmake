set(KEL_TEST_SOURCES
  mem_lock_bytes_test.cc
  file_ops_test.cc
  file_lock_bytes_test.cc
  large_file_bytes_api_test.cc
)
set(KEL_TEST_FLOORS bytearrays contracts platform)
