# Compound files made by independent peers (libgsf's gsf program and library,
# olefile as the reader), run as programs. The program is made here because
# it needs the peers' scripts' folder and the program runner of the tools'
# tests; KEL_TEST_SOURCES stays empty. It links the shared library: these
# tests use the exported functions only.
if(UNIX)
  add_executable(kel_tests_cfb_peers
    ${CMAKE_CURRENT_LIST_DIR}/peer_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/written_files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/changed_in_place_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/installer_package_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/authoring.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_documents.cc
    ${CMAKE_CURRENT_LIST_DIR}/listing.cc
    ${CMAKE_CURRENT_LIST_DIR}/../tools/run_program.cc
  )
  # Making several MiB of content stays quick in the Debug and sanitizer
  # builds too.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/peer_documents.cc
                              PROPERTIES COMPILE_OPTIONS -O2)
  target_compile_definitions(kel_tests_cfb_peers PRIVATE
                             KEL_CFB_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}"
                             KEL_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/../data")
  target_link_libraries(kel_tests_cfb_peers PRIVATE kel_test_support
                        KELSysCompFile::kelsyscompfile GTest::gtest_main)
  gtest_discover_tests(kel_tests_cfb_peers DISCOVERY_TIMEOUT 60)
endif()
