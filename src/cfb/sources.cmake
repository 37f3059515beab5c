# Sources of src/cfb, relative to this folder.
set(KEL_SOURCES
  cfb_format.cc
  cfb_names.cc
  cfb_file.cc
)
