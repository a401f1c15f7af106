# Precompiled headers for the heavy, stable headers most sources include:
# the standard library's, nlohmann/json, fmt, and in the tests GoogleTest and
# GoogleMock. One header is built per kind (zv_base for the program's code,
# zv_test_process for the tests) and every other target reuses it.
option(ZV_PCH "Precompile the heavy stable headers" ON)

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
  if(TARGET zv_test_process)
    target_precompile_headers(zv_test_process PRIVATE ${ZV_TEST_PCH_HEADERS})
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
