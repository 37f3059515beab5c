set(KEL_TEST_SOURCES
  engine_fixture.cc
  handle_test.cc
  stream_test.cc
  storage_test.cc
  enum_test.cc
  transacted_test.cc
  scale_test.cc
  alloc_failure_test.cc
  fuzz_findings_test.cc
  host_view_test.cc
  random_sequence_test.cc
  depth_test.cc
  ../container/scripted_lock_bytes.cc
  ../support/alloc_hook.cc
)
set(KEL_TEST_FLOORS engine container bytearrays codepage platform contracts)
