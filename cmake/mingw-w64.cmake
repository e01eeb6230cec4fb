# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model,
# so std::thread and std::mutex are available).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run under Wine when tests are discovered or run on this machine.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ORVESSA_WINE NAMES wine wine64)
  if(ORVESSA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVESSA_WINE})
  endif()
endif()

# -O1: the programs wait on the network and the sound card, and the Asio and
# Beast templates cross-compile much faster than at -O2.
set(CMAKE_CXX_FLAGS_RELEASE "-O1 -DNDEBUG" CACHE STRING "Flags of the Windows release build")
set(CMAKE_C_FLAGS_RELEASE "-O1 -DNDEBUG" CACHE STRING "Flags of the Windows release build")
