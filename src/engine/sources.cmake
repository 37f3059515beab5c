# Sources of src/engine, relative to this folder.
set(KEL_SOURCES
  directory.cc
)
