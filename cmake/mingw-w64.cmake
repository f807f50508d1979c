# The Windows x86-64 cross build with Debian's mingw-w64 (the -posix thread model: the win32
# one has no std::thread or std::mutex). Everything links statically, so the .exe imports only
# system DLLs; wine runs what the build runs (gtest_discover_tests, CTest).
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TL_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Release flags of the cross build")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# The system libraries the static OpenSSL and cpp-httplib archives call, at the end of every
# link line so that the order of the archives never matters.
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -lbcrypt -ladvapi32 -luser32")
# Wine with a prefix of the build folder's own (never the user's ~/.wine) and its debug
# channels quiet. Tests are listed when CTest runs them, not at build time, so the build
# needs no wine at all.
find_program(TL_WINE NAMES wine)
set(TL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "The wine prefix the tests run in")
if(TL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env WINEPREFIX=${TL_WINEPREFIX} WINEDEBUG=-all ${TL_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
set(TL_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
