# Sources of tests/support, relative to this folder.
set(KEL_SUPPORT_SOURCES
  temp_dir.cc
  failing_lock_bytes.cc
  bounded_lock_bytes.cc
  tree_dump.cc
  power_loss_platform.cc
)
