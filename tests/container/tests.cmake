set(KEL_TEST_SOURCES
  scripted_lock_bytes.cc
  layout_codec_test.cc
  envelope_test.cc
  free_space_test.cc
  element_test.cc
  catalog_test.cc
  open_save_test.cc
  load_refusal_test.cc
  directory_test.cc
  fuzz_corpus_test.cc
  examine_test.cc
  block_placement_test.cc
)
set(KEL_TEST_FLOORS entry engine container cfb bytearrays codepage contracts platform)
