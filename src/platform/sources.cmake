# Sources of src/platform, relative to this folder.
set(KEL_SOURCES
  created_file_record.cc
  posix_platform.cc
  posix_errors.cc
  posix_files.cc
  posix_code_pages.cc
)
