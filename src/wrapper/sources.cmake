# Sources of src/wrapper, relative to this folder.
set(KEL_SOURCES
  holders.cc
  modes.cc
  storage.cc
  stream.cc
  recursive_copy.cc
  safe_save_names.cc
  token_registry.cc
  read_only_storage.cc
  file_root.cc
  mem_root.cc
  formats.cc
)
