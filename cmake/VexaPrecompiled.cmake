# Precompiled headers for the GoogleTest programs of the test build
# (VEXA_PRECOMPILE, set by the debug preset; every other build compiles each
# file as written).
#
# Each unity batch of a test program parses the standard library,
# nlohmann::json, GoogleTest and GoogleMock, some ten seconds of its compile,
# and instantiates and compiles with the sanitizers its own copy of json's
# members, serializer and containers, a good part of its object code. The
# headers are precompiled once, with the test programs' own flags (target
# vexa_test_headers), and force in precompiled/json_extern.h, whose json
# instances are compiled once, in vexa_json_instances.
#
# Only the test programs: the precompiled header of these headers is tens of
# MB (over 100 with GCC), and reading it costs a unit more system time than
# the library and fuzz units, which include far less, spend parsing them.
#
# The header is used only where its flags agree with the unit's: with
# -Winvalid-pch (CMake's) and warnings as errors, a disagreement fails the
# build instead of quietly parsing everything again.
option(VEXA_PRECOMPILE "Precompile the common headers of the test programs (test build)" OFF)

#   vexa_precompiled_tests(<target>)
# Gives the test program <target> the test programs' precompiled headers, and
# with them the json instances they declare extern.
function(vexa_precompiled_tests target)
  if(NOT VEXA_PRECOMPILE)
    return()
  endif()
  if(NOT TARGET vexa_test_headers)
    add_library(vexa_json_instances STATIC ${PROJECT_SOURCE_DIR}/cmake/precompiled/json_instances.cpp)
    target_include_directories(vexa_json_instances PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(vexa_json_instances PRIVATE vexa_sanitizers vexa_warnings)

    add_library(vexa_test_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled/test_headers.cpp)
    vexa_test_flags(vexa_test_headers)
    target_link_libraries(vexa_test_headers PRIVATE GTest::gmock GTest::gtest vexa_sanitizers vexa_warnings)
    target_precompile_headers(vexa_test_headers PRIVATE
      <algorithm> <array> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional>
      <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>
      <gtest/gtest.h> <gmock/gmock.h> ${PROJECT_SOURCE_DIR}/cmake/precompiled/json_extern.h)
  endif()
  target_precompile_headers(${target} REUSE_FROM vexa_test_headers)
  target_link_libraries(${target} PRIVATE vexa_json_instances)
endfunction()
