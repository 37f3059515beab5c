# The floors of the library and the view each one compiles against.
#
# Sources include headers from the repository root ("src/engine/..."), so a
# floor cannot be kept from a higher floor by leaving the root out of its
# include path alone. Instead each floor compiles against a root of its own in
# the build tree, KEL_FLOOR_ROOTS/<floor>, that holds links to its own folder
# and to the folders of the floors below it, and nothing else: an include of a
# higher floor's header finds no file and the build fails. include/ (the
# exported face) is seen by every floor. A floor that stands beside others
# (KEL_FLOOR_BESIDE_<floor> in CMakeLists.txt names the floors it must not
# see) is left out of their views although it comes earlier in the order.
# docs/architecture.md describes the floors and what each one owns.

set(KEL_FLOOR_ROOTS ${CMAKE_CURRENT_BINARY_DIR}/floors)

# kel_floor_view(<floor> <visible floor>...): makes KEL_FLOOR_ROOTS/<floor>
# with src/<visible floor> linked to the source folder of each one. The root is
# made afresh on every configure, so a floor that moves up the order loses its
# view of the old ones.
function(kel_floor_view floor)
  set(root ${KEL_FLOOR_ROOTS}/${floor})
  file(REMOVE_RECURSE ${root})  # removes the links, never what they point to
  file(MAKE_DIRECTORY ${root}/src)
  foreach(visible IN LISTS ARGN)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${visible} ${root}/src/${visible}
         RESULT made SYMBOLIC)
    if(NOT made STREQUAL "0")
      message(FATAL_ERROR "kel_floor_view: cannot link src/${visible} into ${root}: ${made}")
    endif()
  endforeach()
endfunction()

# kel_check_floor_view(<floor> <lower floor> <higher floor>): proves at
# configure time that the view is enforced, by compiling a header of the lower
# floor (which must build) and a header of the higher floor (which must fail
# as not found) against <floor>'s view, as its own target does.
function(kel_check_floor_view floor lower higher)
  foreach(other ${lower} ${higher})
    file(GLOB headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src/${other}/*.h)
    list(SORT headers)
    if(NOT headers)
      message(FATAL_ERROR "kel_check_floor_view: src/${other} holds no header to try")
    endif()
    list(GET headers 0 header_${other})
  endforeach()
  set(view "${KEL_FLOOR_ROOTS}/${floor};${PROJECT_SOURCE_DIR}/include")
  set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
  try_compile(lower_builds
              SOURCE_FROM_CONTENT lower.cc "#include \"${header_${lower}}\"\n"
              CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${view}"
              OUTPUT_VARIABLE lower_output)
  if(NOT lower_builds)
    message(FATAL_ERROR "Floor check: src/${floor} cannot include ${header_${lower}}, "
                        "a header of the lower floor ${lower}:\n${lower_output}")
  endif()
  try_compile(higher_builds
              SOURCE_FROM_CONTENT higher.cc "#include \"${header_${higher}}\"\n"
              CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${view}"
              OUTPUT_VARIABLE higher_output)
  string(FIND "${higher_output}" "${header_${higher}}" named)
  string(REGEX MATCH "No such file or directory|file not found" missing "${higher_output}")
  if(higher_builds OR named EQUAL -1 OR NOT missing)
    message(FATAL_ERROR "Floor check: src/${floor} can include ${header_${higher}}, "
                        "a header of the higher floor ${higher}, or fails for "
                        "another reason:\n${higher_output}")
  endif()
  message(STATUS "Floor check: src/${floor} sees ${lower} and not ${higher}")
endfunction()
