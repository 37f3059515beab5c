# Sources of src/bytearrays, relative to this folder.
set(KEL_SOURCES
  mem_lock_bytes.cc
  file_ops.cc
  file_lock_bytes.cc
  file_identity.cc
  large_file_bytes_api.cc
)
