# The third-party libraries of the Windows build. OpenSSL, PortAudio,
# wxWidgets and GoogleTest come from the prefix built by
# scripts/windows-deps.sh (ORVESSA_WINDOWS_DEPS_PREFIX); Boost is used
# header-only from the build machine's /usr/include, with Boost.JSON compiled
# from its header-only source include. Every program links statically, so it
# needs no DLL beside the system's.
set(ORVESSA_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix printed by scripts/windows-deps.sh")
if(NOT IS_DIRECTORY "${ORVESSA_WINDOWS_DEPS_PREFIX}/lib")
  message(FATAL_ERROR "Set ORVESSA_WINDOWS_DEPS_PREFIX to the folder that scripts/windows-deps.sh prints")
endif()
set(_deps "${ORVESSA_WINDOWS_DEPS_PREFIX}")
list(APPEND CMAKE_FIND_ROOT_PATH "${_deps}")
list(APPEND CMAKE_PREFIX_PATH "${_deps}")

# Windows 10 is the oldest system the programs are built for.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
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
  IMPORTED_LOCATION "${_deps}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;crypt32;bcrypt;advapi32;user32;gdi32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libssl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# PortAudio with the WASAPI and WMME host APIs, under the name the Linux
# build's pkg-config lookup gives it.
add_library(PkgConfig::PORTAUDIO STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::PORTAUDIO PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libportaudio.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_LINK_LIBRARIES "winmm;ole32;uuid;ksuser;setupapi;avrt")

# wxWidgets msw through its own wx-config (found by src/start_local).
set(wxWidgets_CONFIG_EXECUTABLE "${_deps}/bin/wx-config" CACHE FILEPATH "wx-config of the Windows build")
set(wxWidgets_CONFIG_OPTIONS --static=yes CACHE STRING "")

# GoogleTest's CMake package from the prefix.
set(GTest_DIR "${_deps}/lib/cmake/GTest" CACHE PATH "")
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)  # discovery runs under the lane's Wine set-up
