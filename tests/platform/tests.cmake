set(KEL_TEST_SOURCES
  posix_errors_test.cc
  posix_files_test.cc
  posix_code_pages_test.cc
  posix_platform_test.cc
)
set(KEL_TEST_FLOORS platform contracts)
