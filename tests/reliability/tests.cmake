set(KEL_TEST_SOURCES
  workload.cc
  fault_injection_test.cc
)
set(KEL_TEST_FLOORS wrapper entry engine container codepage bytearrays platform contracts)
