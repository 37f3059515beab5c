# Sources of src/platform, relative to this folder.
set(KEL_SOURCES
  posix_platform.cc
)
