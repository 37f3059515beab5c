# Sources of src/entry, relative to this folder.
set(KEL_SOURCES
  entry_points.cc
  own_format_tests.cc
  examine_api.cc
)
