# The third-party libraries of the Windows build. OpenSSL, PortAudio,
# speexdsp, wxWidgets and GoogleTest come from the set of prefixes built by
# scripts/windows-deps.sh (ORVESSA_WINDOWS_DEPS_PREFIX: one folder per
# library, <set>/openssl, <set>/portaudio, ...); Boost is used
# header-only from the build machine's /usr/include, with Boost.JSON compiled
# from its header-only source include. Every program links statically, so it
# needs no DLL beside the system's.
set(ORVESSA_WINDOWS_DEPS_PREFIX "" CACHE PATH "Set folder printed by scripts/windows-deps.sh")
foreach(_library openssl portaudio speexdsp wxwidgets googletest)
  # The library's own folder, not the set's link to it: wx-config and the
  # find modules name the folder itself, which must lie under a root path.
  file(REAL_PATH "${ORVESSA_WINDOWS_DEPS_PREFIX}/${_library}" _${_library})
  if(NOT IS_DIRECTORY "${_${_library}}/lib")
    message(FATAL_ERROR "Set ORVESSA_WINDOWS_DEPS_PREFIX to the folder that scripts/windows-deps.sh prints "
      "(${_${_library}}/lib is missing)")
  endif()
  list(APPEND CMAKE_FIND_ROOT_PATH "${_${_library}}")
  list(APPEND CMAKE_PREFIX_PATH "${_${_library}}")
endforeach()

# Windows 10 is the oldest system the programs are built for.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# Boost's texts of system errors (Asio's connection failures among them) in
# UTF-8 through the wide API, not in the ANSI code page (936 on a Chinese
# Windows), like every other text of the programs.
add_compile_definitions(BOOST_SYSTEM_USE_UTF8)
add_link_options(-static -static-libgcc -static-libstdc++)
# Asio and Beast objects are large: the default COFF section count is not enough.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-mbig-obj>)
# The resource compiler builds each exe's icon, manifest and version information.
enable_language(RC)

find_package(Threads REQUIRED)

# Boost: only the boost folder of the host's include tree, so no other Linux
# header can be picked up by the cross compiler.
set(_boost_root "${CMAKE_BINARY_DIR}/boost-include")
if(NOT EXISTS "${_boost_root}/boost")
  file(MAKE_DIRECTORY "${_boost_root}")
  file(CREATE_LINK /usr/include/boost "${_boost_root}/boost" SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_boost_root}"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_boost_root}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/boost_json_src.cpp"  # written only when it changes
  CONTENT "// Boost.JSON compiled once from its header-only source include.\n#include <boost/json/src.hpp>\n")
add_library(orvessa_boost_json STATIC "${CMAKE_BINARY_DIR}/boost_json_src.cpp")
target_link_libraries(orvessa_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS orvessa_boost_json)

# OpenSSL, static, with the system libraries it calls.
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${_openssl}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_openssl}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;crypt32;bcrypt;advapi32;user32;gdi32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${_openssl}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_openssl}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# PortAudio with the WASAPI host API, and speexdsp, under the names the
# Linux build's pkg-config lookups give them.
add_library(PkgConfig::PORTAUDIO STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::PORTAUDIO PROPERTIES
  IMPORTED_LOCATION "${_portaudio}/lib/libportaudio.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_portaudio}/include"
  INTERFACE_LINK_LIBRARIES "winmm;ole32;uuid;ksuser;setupapi;avrt")
add_library(PkgConfig::SPEEXDSP STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::SPEEXDSP PROPERTIES
  IMPORTED_LOCATION "${_speexdsp}/lib/libspeexdsp.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_speexdsp}/include")

# wxWidgets msw through its own wx-config (found by src/start_local).
set(wxWidgets_CONFIG_EXECUTABLE "${_wxwidgets}/bin/wx-config" CACHE FILEPATH "wx-config of the Windows build" FORCE)
set(wxWidgets_CONFIG_OPTIONS --static=yes CACHE STRING "")

# GoogleTest's CMake package from the prefix.
set(GTest_DIR "${_googletest}/lib/cmake/GTest" CACHE PATH "" FORCE)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)  # discovery runs under the lane's Wine set-up
