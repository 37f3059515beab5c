# The standard compound file back-end: its loader, its objects, the service
# and the entry points' routing, over the fixtures of tests/data/cfb. The
# program is made here (it needs the fixtures' folder), so KEL_TEST_SOURCES
# stays empty.
add_executable(kel_tests_cfb
  ${CMAKE_CURRENT_LIST_DIR}/cfb_fixture.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_format_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/large_cfb.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_corpus_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_damage_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_objects_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_service_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_large_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_alloc_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_examine_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_checker.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_tree_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_write_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_change_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_rules_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/cfb_olefile_test.cc
  ${PROJECT_SOURCE_DIR}/tests/support/alloc_hook.cc
)
target_compile_definitions(kel_tests_cfb PRIVATE
                           KEL_CFB_DATA="${PROJECT_SOURCE_DIR}/tests/data/cfb")
foreach(floor entry engine container cfb bytearrays codepage contracts platform)
  target_link_libraries(kel_tests_cfb PRIVATE kel_${floor})
endforeach()
target_link_libraries(kel_tests_cfb PRIVATE kel_test_support ${KEL_SYSTEM_LIBS} GTest::gtest_main)
gtest_discover_tests(kel_tests_cfb DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "KEL_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
