set(KEL_TEST_SOURCES
  doc_tree.cc
  names_modes_test.cc
  token_registry_test.cc
  wrapper_test.cc
  recursive_copy_test.cc
  mem_root_test.cc
  file_root_test.cc
  root_states_test.cc
  safe_save_attack_test.cc
)
set(KEL_TEST_FLOORS wrapper entry engine container codepage cfb bytearrays platform contracts)
