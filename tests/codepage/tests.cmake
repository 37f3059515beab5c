set(KEL_TEST_SOURCES
  utf8_conversion_test.cc
  code_page_test.cc
  code_page_posix_test.cc
)
set(KEL_TEST_FLOORS codepage platform contracts)
