# Every dependency is a Debian package installed by scripts/deps.sh. With TL_STATIC the program
# links Debian's static archives, and what Debian ships only as a shared library comes from its
# source package, built by scripts/sources.sh into build/_deps (never committed): cpp-httplib's
# implementation compiled once here, simdjson and SQLite as archives, fmt header-only. The targets keep
# the names the packages link, so no package knows which way it was linked.
# The Windows cross build (cmake/mingw-w64.cmake) has its own list of static archives.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/DependenciesWindows.cmake)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
if(TL_STATIC)
  set(TL_DEPS_PREFIX "${PROJECT_SOURCE_DIR}/build/_deps/linux" CACHE PATH "Where scripts/sources.sh builds the static dependencies")
  if(NOT EXISTS "${TL_DEPS_PREFIX}/stamps/httplib" OR NOT EXISTS "${TL_DEPS_PREFIX}/stamps/simdjson"
     OR NOT EXISTS "${TL_DEPS_PREFIX}/stamps/sqlite3lib")
    message(STATUS "Building the static dependencies into ${TL_DEPS_PREFIX}")
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/sources.sh" linux "${TL_DEPS_PREFIX}"
                    RESULT_VARIABLE tl_sources_rc)
    if(NOT tl_sources_rc EQUAL 0)
      message(FATAL_ERROR "scripts/sources.sh failed; configure with -DTL_STATIC=OFF to link the shared libraries")
    endif()
  endif()
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
endif()
# A build folder configured the other way keeps the libraries it found in its cache; look again
# when their kind does not fit this build.
foreach(var OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY ZLIB_LIBRARY ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
  if(DEFINED CACHE{${var}})
    if((TL_STATIC AND NOT "${${var}}" MATCHES "\\.a$") OR (NOT TL_STATIC AND "${${var}}" MATCHES "\\.a$"))
      unset(${var} CACHE)
    endif()
  endif()
endforeach()
find_package(pugixml REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
if(TL_STATIC)
  function(tl_static_archive var name)
    find_library(${var} NAMES lib${name}.a REQUIRED)
  endfunction()
  tl_static_archive(TL_RE2_A re2)
  tl_static_archive(TL_UTF8PROC_A utf8proc)
  tl_static_archive(TL_BROTLIENC_A brotlienc)
  tl_static_archive(TL_BROTLIDEC_A brotlidec)
  tl_static_archive(TL_BROTLICOMMON_A brotlicommon)

  add_library(PkgConfig::RE2 INTERFACE IMPORTED)
  set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${TL_RE2_A};Threads::Threads")
  add_library(PkgConfig::UTF8PROC INTERFACE IMPORTED)
  set_target_properties(PkgConfig::UTF8PROC PROPERTIES INTERFACE_LINK_LIBRARIES "${TL_UTF8PROC_A}")
  set_target_properties(pugixml::pugixml PROPERTIES INTERFACE_LINK_LIBRARIES pugixml::static)

  add_library(fmt::fmt INTERFACE IMPORTED)
  set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

  add_library(simdjson::simdjson STATIC IMPORTED)
  set_target_properties(simdjson::simdjson PROPERTIES
    IMPORTED_LOCATION "${TL_DEPS_PREFIX}/lib/libsimdjson.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TL_DEPS_PREFIX}/include")
  add_library(SQLite::SQLite3 STATIC IMPORTED)
  set_target_properties(SQLite::SQLite3 PROPERTIES
    IMPORTED_LOCATION "${TL_DEPS_PREFIX}/lib/libsqlite3.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TL_DEPS_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;m")

  # The same feature macros as Debian's build of the shared library, so the behaviour (poll,
  # gzip and brotli bodies, TLS) stays the one the code was written against.
  add_library(tl_httplib STATIC "${TL_DEPS_PREFIX}/src/httplib.cc")
  target_include_directories(tl_httplib SYSTEM PUBLIC "${TL_DEPS_PREFIX}/include")
  target_compile_definitions(tl_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT
                             CPPHTTPLIB_BROTLI_SUPPORT CPPHTTPLIB_USE_POLL)
  target_link_libraries(tl_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                        ${TL_BROTLIENC_A} ${TL_BROTLIDEC_A} ${TL_BROTLICOMMON_A} Threads::Threads)
  # httplib.h includes <iostream>, whose static initializer would run in every process start;
  # the program's own declarations of the streams stand in for it.
  target_compile_options(tl_httplib PRIVATE -include "${PROJECT_SOURCE_DIR}/src/base/std_streams.h")
  add_library(PkgConfig::HTTPLIB ALIAS tl_httplib)
else()
  find_package(simdjson REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(fmt REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TL_BUILD_TESTS OR TL_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()
if(TL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
