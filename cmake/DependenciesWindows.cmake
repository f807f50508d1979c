# The Windows cross build's dependencies: static archives that scripts/sources.sh builds from
# Debian's source packages (and Debian's mingw-w64 zlib) into build/_deps/mingw, never
# committed. The targets keep the names the Linux build gives them, so no package knows which
# build it is in. Everything is static: the .exe imports only system DLLs.
set(TL_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/_deps/mingw" CACHE PATH "Where scripts/sources.sh builds the Windows dependencies")
set(tl_mingw_libs headers zlib httplib simdjson utf8proc pugixml re2 openssl googletest sqlite3lib)
set(tl_mingw_ready TRUE)
foreach(lib IN LISTS tl_mingw_libs)
  if(NOT EXISTS "${TL_DEPS_PREFIX}/stamps/${lib}")
    set(tl_mingw_ready FALSE)
  endif()
endforeach()
if(NOT tl_mingw_ready)
  message(STATUS "Building the Windows dependencies into ${TL_DEPS_PREFIX}")
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/sources.sh" mingw "${TL_DEPS_PREFIX}"
                  RESULT_VARIABLE tl_sources_rc)
  if(NOT tl_sources_rc EQUAL 0)
    message(FATAL_ERROR "scripts/sources.sh mingw failed")
  endif()
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
set(tl_inc "${TL_DEPS_PREFIX}/include")
set(tl_lib "${TL_DEPS_PREFIX}/lib")

function(tl_imported_static name archive)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${tl_lib}/${archive}"
                        INTERFACE_INCLUDE_DIRECTORIES "${tl_inc}" ${ARGN})
endfunction()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${tl_inc}")
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${tl_inc}"
                      INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

tl_imported_static(ZLIB::ZLIB libz.a)
tl_imported_static(OpenSSL::Crypto libcrypto.a INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;advapi32;user32;bcrypt")
tl_imported_static(OpenSSL::SSL libssl.a INTERFACE_LINK_LIBRARIES "OpenSSL::Crypto")
tl_imported_static(pugixml::pugixml libpugixml.a)
tl_imported_static(simdjson::simdjson libsimdjson.a)
tl_imported_static(SQLite::SQLite3 libsqlite3.a INTERFACE_LINK_LIBRARIES Threads::Threads)
tl_imported_static(PkgConfig::UTF8PROC libutf8proc.a INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
tl_imported_static(PkgConfig::RE2 libre2.a INTERFACE_LINK_LIBRARIES Threads::Threads)
if(TL_BUILD_TESTS OR TL_BUILD_BENCH)
  tl_imported_static(GTest::gtest libgtest.a INTERFACE_LINK_LIBRARIES Threads::Threads)
  tl_imported_static(GTest::gmock libgmock.a INTERFACE_LINK_LIBRARIES GTest::gtest)
endif()

# cpp-httplib compiled once, with TLS (OpenSSL, trusting the Windows certificate store, which
# cpp-httplib loads on Windows) and gzip bodies; brotli is not built for Windows.
add_library(tl_httplib STATIC "${TL_DEPS_PREFIX}/src/httplib.cc")
target_include_directories(tl_httplib SYSTEM PUBLIC "${tl_inc}")
target_compile_definitions(tl_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                           CPPHTTPLIB_USE_POLL WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(tl_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 Threads::Threads)
add_library(PkgConfig::HTTPLIB ALIAS tl_httplib)

# The wide Win32 calls throughout; GetProcAddress's casts are the documented way to reach a
# function by name.
add_compile_definitions(UNICODE _UNICODE)
add_compile_options(-Wno-cast-function-type)
# g++ 12 reports a std::string copy inlined at -O3 as overlapping (a false positive of
# libstdc++'s char_traits, gcc bug 105329).
add_compile_options(-Wno-restrict)
