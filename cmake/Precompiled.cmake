# Precompiled headers, for g++ builds. A source file here spends about a
# third of its compile time parsing the standard library, fmt, nlohmann/json
# and, in tests, GoogleTest; precompiled once per build folder, they load in
# a fraction of that. One header serves every library and one every test:
# each is built by a host target below and reused by the others, so the
# users must compile with the host's flags (a mismatch is an error through
# -Winvalid-pch and -Werror, never a silent slowdown).
#
# The headers come in whether a file names them or not. The fuzz build
# (clang) does without, so a missing #include still fails somewhere.
option(PELORA_PCH "Precompile the common system headers (g++ only)" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(PELORA_PCH OFF)
endif()

# What test programs compile with, where optimisation is chosen by the build
# type: their own code needs line numbers for a failure, not speed, and -O1
# with line tables compiles in about half the time of -O2 -g.
set(PELORA_TEST_COMPILE_OPTIONS "")
if(NOT PELORA_SANITIZE STREQUAL "")
  # Under the sanitizers' instrumentation, -O0 compiles a test file in about
  # 60 % of the time of -O1; the libraries under test stay at -O1.
  set(PELORA_TEST_COMPILE_OPTIONS -O0 -g1)
elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(PELORA_TEST_COMPILE_OPTIONS -O1 -g1)
endif()

set(_pelora_pch_common
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
    <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
    <sstream> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)

if(PELORA_PCH)
  set(_pch_dummy ${CMAKE_CURRENT_BINARY_DIR}/pelora_pch_host.cpp)
  # Written only when missing or changed, so that a new configuration does
  # not rebuild the host objects.
  file(CONFIGURE OUTPUT ${_pch_dummy} CONTENT "// Only here to build the precompiled header.\n")

  # With the standard library precompiled, g++ 12 no longer keeps quiet its
  # own false reports of out-of-bounds copies inside std::string (a system
  # header otherwise), so files built with the headers go without those
  # warnings (array-bounds, stringop-overflow, stringop-overread, restrict).
  # The libraries therefore use them only in the sanitizer builds, where
  # AddressSanitizer checks every access as it runs; the plain build keeps
  # the warnings for them.
  set(PELORA_PCH_SRC OFF)
  if(NOT PELORA_SANITIZE STREQUAL "")
    set(PELORA_PCH_SRC ON)
    add_library(pelora_pch_src OBJECT ${_pch_dummy})
    target_link_libraries(pelora_pch_src PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads pelora_warnings)
    target_precompile_headers(pelora_pch_src PRIVATE ${_pelora_pch_common})
  endif()

  if(PELORA_BUILD_TESTS)
    add_library(pelora_pch_test OBJECT ${_pch_dummy})
    target_link_libraries(pelora_pch_test
      PRIVATE fmt::fmt nlohmann_json::nlohmann_json Threads::Threads GTest::gtest GTest::gmock pelora_warnings)
    target_compile_options(pelora_pch_test PRIVATE ${PELORA_TEST_COMPILE_OPTIONS})
    target_precompile_headers(pelora_pch_test PRIVATE ${_pelora_pch_common} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# pelora_use_pch(target src|test): `target` compiles with the library or the
# test header. No-op without PELORA_PCH.
function(pelora_use_pch target kind)
  if(PELORA_PCH AND (kind STREQUAL "test" OR PELORA_PCH_SRC))
    target_precompile_headers(${target} REUSE_FROM pelora_pch_${kind})
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
                                               -Wno-restrict)
    endif()
  endif()
endfunction()
