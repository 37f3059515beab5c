# Sources of tests/support, relative to this folder. alloc_hook.cc is not
# among them: it replaces a program's operator new, so the test programs that
# use it list it among their own sources.
set(KEL_SUPPORT_SOURCES
  temp_dir.cc
  failing_lock_bytes.cc
  faulty_platform.cc
  bounded_lock_bytes.cc
  tree_dump.cc
  power_loss_platform.cc
  sha256.cc
  json_value.cc
)
