# Sources of src/engine, relative to this folder.
set(KEL_SOURCES
  directory.cc
  directory_ops.cc
  element_handle.cc
  enum_statstg.cc
  int_storage.cc
  int_stream.cc
  storage_handle.cc
)
