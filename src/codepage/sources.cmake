# Sources of src/codepage, relative to this folder.
set(KEL_SOURCES
  code_page.cc
  utf8_conversion.cc
  shared_converter.cc
)
