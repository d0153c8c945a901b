# Dependencies of the Windows build. Asio, nlohmann::json and fmt are header-only, so the
# host's Debian headers serve the cross build too. The host's include directory itself must
# not reach the cross compiler (its glibc headers would shadow mingw's), so only these
# libraries' own folders are exposed, through links in a staging directory of the build tree.

set(VRQND_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries are")
set(VRQND_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/staged-include)

file(MAKE_DIRECTORY ${VRQND_STAGED_INCLUDE})
foreach(entry asio asio.hpp nlohmann fmt)
  if(NOT EXISTS ${VRQND_HOST_INCLUDE}/${entry})
    message(FATAL_ERROR "${VRQND_HOST_INCLUDE}/${entry} is missing (scripts/install-deps installs it)")
  endif()
  file(CREATE_LINK ${VRQND_HOST_INCLUDE}/${entry} ${VRQND_STAGED_INCLUDE}/${entry} SYMBOLIC)
endforeach()

# Windows 10 API level for Asio and the system headers.
add_compile_definitions(_WIN32_WINNT=0x0A00)

add_library(vrqnd_staged_headers INTERFACE)
target_include_directories(vrqnd_staged_headers SYSTEM INTERFACE ${VRQND_STAGED_INCLUDE})

# There is no mingw build of libfmt: header-only mode compiles it into each user.
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY
  INTERFACE_LINK_LIBRARIES vrqnd_staged_headers)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_LINK_LIBRARIES vrqnd_staged_headers)

# OpenSSL, static: cross-built from Debian's openssl sources by scripts/build-openssl-windows
# into a cache outside the tree, whose path scripts/build-windows passes here.
set(VRQND_OPENSSL_MINGW "" CACHE PATH "OpenSSL built for mingw-w64 (scripts/build-openssl-windows prints its path)")
if(NOT EXISTS "${VRQND_OPENSSL_MINGW}/include/openssl/ssl.h")
  message(FATAL_ERROR "No OpenSSL for Windows in '${VRQND_OPENSSL_MINGW}': use scripts/build-windows, or pass "
                      "-DVRQND_OPENSSL_MINGW=\"$(scripts/build-openssl-windows)\"")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
# The toolchain searches only below its roots, so the cache becomes one of them.
list(APPEND CMAKE_FIND_ROOT_PATH ${VRQND_OPENSSL_MINGW})
set(OPENSSL_ROOT_DIR /)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# FindOpenSSL adds ws2_32 and crypt32; the static libcrypto also calls into these.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES gdi32 advapi32 user32)
