# Precompiled headers for the heavy, stable headers most sources include:
# the standard library's, nlohmann/json, fmt, and in the tests GoogleTest and
# GoogleMock. One header is built per kind (zv_base for the program's code,
# zv_test_process for the tests) and every other target reuses it.
option(ZV_PCH "Precompile the heavy stable headers" ON)

# So that another clone reuses clang's compilations through ccache, two
# things differ from CMake's defaults. CMake hands clang the header as
# "-Xclang -include -Xclang /abs/path", which ccache cannot make relative to
# the clone; clang's own -include finds the .pch beside the header by
# itself, and ccache makes that path relative. And ccache hashes the .pch,
# whose bytes hold the build folder's path; with CCACHE_PCH_EXTSUM=1 (the
# test command sets it) it hashes a ".sum" file beside it instead, written
# here: a digest of what the header holds (the headers preprocessed as the
# build sees them) and of the flags, the same in every clone.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
endif()

function(zv_write_pch_checksum target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/pch-checksum/${target}.cpp)
  set(text "")
  foreach(h IN LISTS ARGN)
    string(APPEND text "#include ${h}\n")
  endforeach()
  file(WRITE ${probe} "${text}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  get_directory_property(options DIRECTORY ${CMAKE_SOURCE_DIR} COMPILE_OPTIONS)
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} ${options} -std=c++23 -E -P ${probe}
                  OUTPUT_VARIABLE preprocessed RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    return()  # no file: ccache hashes the header itself
  endif()
  get_target_property(defs ${target} COMPILE_DEFINITIONS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE version)
  string(SHA256 digest "${version}|${flags}|${options}|${defs}|${preprocessed}")
  get_target_property(binaryDir ${target} BINARY_DIR)
  file(WRITE ${binaryDir}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch.sum "${digest}\n")
endfunction()

set(ZV_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <utility> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)
set(ZV_TEST_PCH_HEADERS ${ZV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Called once every target exists: gives each C++ target of the listed
# folders the precompiled header of its kind.
function(zv_apply_precompiled_headers)
  if(NOT ZV_PCH)
    return()
  endif()
  target_precompile_headers(zv_base PRIVATE ${ZV_PCH_HEADERS})
  zv_write_pch_checksum(zv_base ${ZV_PCH_HEADERS})
  if(TARGET zv_test_process)
    target_precompile_headers(zv_test_process PRIVATE ${ZV_TEST_PCH_HEADERS})
    zv_write_pch_checksum(zv_test_process ${ZV_TEST_PCH_HEADERS})
  endif()
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR t STREQUAL "zv_base" OR t STREQUAL "zv_test_process")
        continue()
      endif()
      # Test programs take the test header; everything else the program's.
      get_target_property(links ${t} LINK_LIBRARIES)
      if(links MATCHES "zv_test_process|zv_test_servers|zv_test_support|GTest::")
        target_precompile_headers(${t} REUSE_FROM zv_test_process)
      else()
        target_precompile_headers(${t} REUSE_FROM zv_base)
      endif()
    endforeach()
  endforeach()
endfunction()
