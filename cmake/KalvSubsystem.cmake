# kalv_subsystem(NAME LIBS ...): builds src/NAME/*.cpp into the static library
# kalv_NAME and tests/NAME/*.cpp into the test program kalv_NAME_tests.
# Sources are globbed so that a new unit needs no edit here.
#
# FIXTURES names the shared real components the tests need (see tests/rig):
# "cups" starts a private cupsd once per ctest run; the tests find it through
# KALV_CUPS_RIG (kalv::test::UsePrivateCups()).
set(KALV_CUPS_RIG "${PROJECT_BINARY_DIR}/rig/cups")

function(kalv_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS;TEST_LIBS;FIXTURES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(kalv_${name} STATIC ${sources})
    target_include_directories(kalv_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(kalv_${name} PUBLIC ${ARG_LIBS} PRIVATE kalv_warnings)
  else()
    # A subsystem whose units have not landed yet: headers only.
    add_library(kalv_${name} INTERFACE)
    target_include_directories(kalv_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
    target_link_libraries(kalv_${name} INTERFACE ${ARG_LIBS})
  endif()

  set(test_dir "${PROJECT_SOURCE_DIR}/tests/${name}")
  file(GLOB tests CONFIGURE_DEPENDS "${test_dir}/*.cpp")
  if(KALV_BUILD_TESTS AND tests)
    add_executable(kalv_${name}_tests ${tests})
    target_link_libraries(kalv_${name}_tests PRIVATE kalv_${name} kalv_test_support ${ARG_TEST_LIBS}
                          GTest::gtest GTest::gmock GTest::gtest_main kalv_warnings)
    # A test that hangs fails after this rather than holding the whole run.
    set(properties ENVIRONMENT "KALV_CUPS_RIG=${KALV_CUPS_RIG}" TIMEOUT 300)
    if(ARG_FIXTURES)
      list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
    gtest_discover_tests(kalv_${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
endfunction()

# The targets a target links, directly and through what those link.
function(_kalv_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link IN_LIST seen)
        list(APPEND seen ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# kalv_room_rule(NAME USES rooms... WITHOUT targets...): kalv_NAME may link
# only the rooms listed (by their kalv_ names, directly), and none of the
# WITHOUT targets may be reached through anything it links. A link that breaks
# the rule stops the configuration, so a layer cannot be crossed by accident;
# the test build.room-includes holds the room's #includes to the same list.
# Each room's links are written to room-links.txt in the build folder.
function(kalv_room_rule name)
  cmake_parse_arguments(ARG "" "" "USES;WITHOUT" ${ARGN})
  set(target kalv_${name})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(direct ${target} LINK_LIBRARIES)
  endif()
  set(allowed kalv_warnings kalv_cups)
  foreach(room IN LISTS ARG_USES)
    list(APPEND allowed kalv_${room})
  endforeach()
  set(rooms "")
  foreach(link IN LISTS direct)
    if(link MATCHES "^kalv_")
      if(NOT link IN_LIST allowed)
        message(FATAL_ERROR "${target} links ${link}, which its room may not use (it may use: ${ARG_USES})")
      endif()
      if(NOT link STREQUAL "kalv_warnings")
        list(APPEND rooms ${link})
      endif()
    endif()
  endforeach()
  _kalv_link_closure(${target} reached)
  foreach(forbidden IN LISTS ARG_WITHOUT)
    if(forbidden IN_LIST reached)
      message(FATAL_ERROR "${target} reaches ${forbidden} through what it links, which its room must not know")
    endif()
  endforeach()
  list(JOIN rooms " " rooms_text)
  file(APPEND "${PROJECT_BINARY_DIR}/room-links.txt" "${target}: ${rooms_text}\n")
  list(JOIN ARG_USES "," uses_text)
  set_property(GLOBAL APPEND PROPERTY KALV_ROOM_RULES "${name}=${uses_text}")
  if("kalv_cups" IN_LIST ARG_WITHOUT)
    set_property(GLOBAL APPEND PROPERTY KALV_ROOMS_WITHOUT_CUPS ${name})
  endif()
endfunction()

# A test that holds every room's includes to its rule (kalv_room_rule): a
# header-only crossing links nothing, so only the sources show it. A room that
# must not know CUPS includes none of its headers either.
function(kalv_room_includes_test)
  if(NOT KALV_BUILD_TESTS)
    return()
  endif()
  get_property(rules GLOBAL PROPERTY KALV_ROOM_RULES)
  list(JOIN rules "|" rules_arg)
  get_property(without_cups GLOBAL PROPERTY KALV_ROOMS_WITHOUT_CUPS)
  list(JOIN without_cups "|" without_cups_arg)
  add_test(NAME build.room-includes
           COMMAND ${CMAKE_COMMAND} "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src" "-DRULES=${rules_arg}"
                   "-DWITHOUT_CUPS=${without_cups_arg}" -P "${PROJECT_SOURCE_DIR}/cmake/CheckRoomIncludes.cmake")
endfunction()
