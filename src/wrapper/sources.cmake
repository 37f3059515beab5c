# Sources of src/wrapper, relative to this folder.
set(KEL_SOURCES
  holders.cc
  stream.cc
  safe_save_names.cc
  token_registry.cc
)
