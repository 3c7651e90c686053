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
    set(properties ENVIRONMENT "KALV_CUPS_RIG=${KALV_CUPS_RIG}")
    if(ARG_FIXTURES)
      list(APPEND properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
    gtest_discover_tests(kalv_${name}_tests DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
  endif()
endfunction()
