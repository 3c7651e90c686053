# Every library here comes from a Debian package installed by scripts/setup.sh.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json)
find_package(OpenSSL 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
if(KALV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Debian 12's libcups2-dev ships no pkg-config file: ask cups-config.
find_program(CUPS_CONFIG cups-config REQUIRED)
execute_process(COMMAND ${CUPS_CONFIG} --cflags OUTPUT_VARIABLE _cups_cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CUPS_CONFIG} --libs OUTPUT_VARIABLE _cups_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(kalv_cups INTERFACE)
separate_arguments(_cups_cflags UNIX_COMMAND "${_cups_cflags}")
separate_arguments(_cups_libs UNIX_COMMAND "${_cups_libs}")
target_compile_options(kalv_cups INTERFACE ${_cups_cflags})
target_link_libraries(kalv_cups INTERFACE ${_cups_libs})

# Compile options for the project's own code: warnings are errors here, not in
# the libraries we include (they come in as system headers).
add_library(kalv_warnings INTERFACE)
target_compile_options(kalv_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 and above warns about overlapping copies inside libstdc++'s
  # own std::string concatenation (GCC bug 105651), in code that has none.
  target_compile_options(kalv_warnings INTERFACE -Wno-restrict)
endif()
if(KALV_SANITIZE)
  # The sanitizers' instrumentation makes GCC 12 see uninitialised members
  # inside libstdc++ (std::regex's std::function) that are not there.
  target_compile_options(kalv_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -Wno-maybe-uninitialized)
  target_link_options(kalv_warnings INTERFACE -fsanitize=address,undefined)
endif()

# Cameras are read with OpenCV. Debian's OpenCV module packages ship neither
# pkg-config files nor the CMake package. Found here, before the tests'
# folders, which build a video file maker with it too.
find_path(OPENCV_INCLUDE_DIR opencv2/videoio.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(opencv_camera INTERFACE)
target_include_directories(opencv_camera SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
foreach(_module core imgproc videoio)
  find_library(OPENCV_${_module}_LIBRARY opencv_${_module} REQUIRED)
  target_link_libraries(opencv_camera INTERFACE ${OPENCV_${_module}_LIBRARY})
endforeach()
