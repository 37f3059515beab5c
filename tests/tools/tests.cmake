# kelcf and the example hosts are tested as a person runs them: as built
# programs. The test program needs the tool's path, which the shared loop of
# tests/CMakeLists.txt has no place for, so it is made here and
# KEL_TEST_SOURCES stays empty. The programs are started with fork and exec.
if(TARGET kelcf AND UNIX)
  add_executable(kel_tests_tools
    ${CMAKE_CURRENT_LIST_DIR}/run_program.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_fixture.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_usage_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_edit_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_examine_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_transfer_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_interrupt_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_shared_folder_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_locking_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_everyday_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_limits_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_names_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_recover_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_cfb_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_cfb_examine_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_cfb_edit_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/kelcf_cfb_convert_test.cc
  )
  target_compile_definitions(kel_tests_tools PRIVATE KELCF_PROGRAM="$<TARGET_FILE:kelcf>"
                             KEL_CFB_DATA="${PROJECT_SOURCE_DIR}/tests/data/cfb")
  target_link_libraries(kel_tests_tools PRIVATE kel_test_support KELSysCompFile::kelsyscompfile
                        GTest::gtest_main)
  add_dependencies(kel_tests_tools kelcf)
  gtest_discover_tests(kel_tests_tools DISCOVERY_TIMEOUT 60)
endif()

# The example hosts check their own round trips and exit non-zero on a fault.
foreach(example kel_example_memory kel_example_host_c kel_example_host_cc)
  if(TARGET ${example})
    add_test(NAME examples.${example} COMMAND ${example})
    set_tests_properties(examples.${example} PROPERTIES PASS_REGULAR_EXPRESSION "read back")
  endif()
endforeach()

# The file example works in a folder of its own and says so by its status.
if(TARGET kel_example_file)
  set(example_folder ${CMAKE_CURRENT_BINARY_DIR}/example_file)
  file(MAKE_DIRECTORY ${example_folder})
  add_test(NAME examples.kel_example_file COMMAND kel_example_file ${example_folder}/example.k3)
endif()
