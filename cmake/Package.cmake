# The layers, bottom to top. A package links only packages of lower rows, or those written
# before it in its own row; tl_package checks its DEPS against this table and stops the configure
# step on a use that runs up (the graph of the code stays the one the table draws). A package
# missing from the table is an error too: add it to its row.
set(TL_LAYER_ROWS
  "base platform"
  "model i18n delta"
  "config redact project"
  "state queue parser policy"
  "uploader remote authcli"
  "sync installer autostart assistant updater relay"
  "tray gui"
  "cli")
# Test-only helpers: outside the table, they may use row 0 and are never a DEPS of a package.
set(TL_TEST_PACKAGES testutil)

# Sets OUT_ROW and OUT_COL of a package in the table (-1 when it is not there).
function(tl_layer_of NAME OUT_ROW OUT_COL)
  set(row 0)
  foreach(line IN LISTS TL_LAYER_ROWS)
    string(REPLACE " " ";" names "${line}")
    list(FIND names "${NAME}" col)
    if(col GREATER -1)
      set(${OUT_ROW} ${row} PARENT_SCOPE)
      set(${OUT_COL} ${col} PARENT_SCOPE)
      return()
    endif()
    math(EXPR row "${row} + 1")
  endforeach()
  set(${OUT_ROW} -1 PARENT_SCOPE)
  set(${OUT_COL} -1 PARENT_SCOPE)
endfunction()

# Fails the configure step when NAME's DEPS use a package above it.
function(tl_check_layers NAME)
  list(FIND TL_TEST_PACKAGES "${NAME}" test_only)
  if(test_only GREATER -1)
    set(row 1)
    set(col -1)
  else()
    tl_layer_of(${NAME} row col)
    if(row EQUAL -1)
      message(FATAL_ERROR "package ${NAME} is not in the layer table (cmake/Package.cmake TL_LAYER_ROWS)")
    endif()
  endif()
  foreach(dep IN LISTS ARGN)
    if(NOT dep MATCHES "^tl_(.+)$")
      continue()
    endif()
    set(used ${CMAKE_MATCH_1})
    list(FIND TL_TEST_PACKAGES "${used}" used_test_only)
    if(used_test_only GREATER -1)
      message(FATAL_ERROR "package ${NAME} uses the test-only package ${used} outside its tests")
    endif()
    tl_layer_of(${used} used_row used_col)
    if(used_row EQUAL -1)
      message(FATAL_ERROR "package ${NAME} uses ${used}, which is not in the layer table")
    endif()
    if(used_row GREATER row OR (used_row EQUAL row AND NOT used_col LESS col))
      message(FATAL_ERROR "package ${NAME} (row ${row}) must not use ${used} (row ${used_row}): "
                          "a package uses only lower rows, or those written before it in its row")
    endif()
  endforeach()
endfunction()

# tl_package(NAME DEPS ...): one static library per package folder, from every .cpp in it that
# is not a test and belongs to this platform (*_posix.cpp on POSIX, *_windows.cpp on Windows).
# Its tests (*_test.cpp) form one GoogleTest binary, tl_NAME_test, registered with CTest.
function(tl_package NAME)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  tl_check_layers(${NAME} ${P_DEPS})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(REMOVE_ITEM srcs ${tests} "")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(target tl_${NAME})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS} PRIVATE tl_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(TL_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gmock tl_test_main tl_warnings)
    target_compile_definitions(${target}_test PRIVATE TL_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TL_BINARY=${PROJECT_BINARY_DIR}/trace-loom-gui${CMAKE_EXECUTABLE_SUFFIX}")
  endif()
endfunction()

# tl_windows_skip_tests(TARGET REASON FILE...): on Windows, leaves the named test sources of
# TARGET out (they need a POSIX-only helper) and puts one skipped case in their place that
# prints REASON, so the run says what it did not check and why.
function(tl_windows_skip_tests target reason)
  if(NOT WIN32 OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(f IN LISTS ARGN)
    list(FILTER srcs EXCLUDE REGEX "/${f}$")
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${srcs} ${PROJECT_SOURCE_DIR}/src/testutil/main/windows_skipped.cpp)
  list(JOIN ARGN ", " files)
  set_property(TARGET ${target} APPEND PROPERTY COMPILE_DEFINITIONS "TL_WINDOWS_SKIPPED=\"${files}: ${reason}\"")
endfunction()
