# GoogleTest for the Windows build: no Windows build of it is packaged, so Debian's sources
# (package googletest) are compiled with the cross compiler. Provides GTest::gtest,
# GTest::gtest_main and GTest::gmock like find_package(GTest) does.

set(VRQND_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${VRQND_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${VRQND_GOOGLETEST_SOURCE} is missing (Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Third-party code is not held to this project's warning flags.
get_directory_property(vrqnd_saved_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${VRQND_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${vrqnd_saved_options}")
