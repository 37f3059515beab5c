set(KEL_TEST_SOURCES
  entry_points_test.cc
  round_trip_test.cc
  tree_corpus_test.cc
  uncommitted_room_test.cc
  damaged_records_test.cc
)
set(KEL_TEST_FLOORS entry engine container cfb bytearrays codepage platform contracts)
