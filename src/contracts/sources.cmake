# Sources of src/contracts, relative to this folder.
set(KEL_SOURCES
  clock.cc
  error_table.cc
  identifiers.cc
  names.cc
  own_signature.cc
  settings.cc
  stat_record.cc
  task_allocator.cc
)
