set(KEL_TEST_SOURCES
  workload.cc
  commit_loop.cc
  fault_injection_test.cc
  power_loss_lock_bytes.cc
  power_loss_test.cc
  process_kill_test.cc
  ../support/alloc_hook.cc
  alloc_failure_test.cc
  alloc_failure_examine_test.cc
  alloc_failure_files_test.cc
  safe_save_recovery.cc
  file_fault_test.cc
)
set(KEL_TEST_FLOORS wrapper entry engine container codepage bytearrays platform contracts)
