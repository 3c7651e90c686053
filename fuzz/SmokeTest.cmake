# The fuzz smoke of every test run, for the usual (GCC) build: included by the
# top-level CMakeLists.txt when tests are built and KALV_FUZZ is off. The fuzz
# targets are built with clang in a folder of their own, BUILD/fuzz-clang
# (scripts/test.sh builds it before ctest, so that no timed test compiles),
# and each target is one test that fuzzes for 20 seconds on one core from a
# copy of its seeds.
set(KALV_FUZZ_BUILD_DIR "${PROJECT_BINARY_DIR}/fuzz-clang")
set(KALV_FUZZ_SMOKE_SECONDS 20)
set(_kalv_run_fuzz "${CMAKE_CURRENT_LIST_DIR}/run-fuzz.sh")

add_test(NAME fuzz.build COMMAND bash "${_kalv_run_fuzz}" --build-only "${KALV_FUZZ_BUILD_DIR}")
set_tests_properties(fuzz.build PROPERTIES FIXTURES_SETUP fuzz_build LABELS fuzz TIMEOUT 3600)

file(GLOB _kalv_fuzz_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
foreach(_source ${_kalv_fuzz_sources})
  get_filename_component(_target "${_source}" NAME_WE)
  add_test(NAME fuzz.${_target}
           COMMAND bash "${_kalv_run_fuzz}" --no-build "${KALV_FUZZ_BUILD_DIR}" ${KALV_FUZZ_SMOKE_SECONDS} ${_target})
  # Startup, the seeds and the final report take a few seconds beyond the fuzzing.
  set_tests_properties(fuzz.${_target} PROPERTIES FIXTURES_REQUIRED fuzz_build LABELS fuzz TIMEOUT 180
                       ENVIRONMENT "KALV_FUZZ_JOBS=1")
endforeach()
