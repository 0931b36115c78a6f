# libFuzzer builds (PELORA_FUZZ=ON): clang only, in a build folder of their
# own. Every library is compiled with the fuzzer's coverage hooks and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a fault anywhere on a
# parser's path stops the run; only the fuzz targets link libFuzzer's main.
#
# g++ has no libFuzzer, and clang 14 cannot read libstdc++ 12's
# std::expected, so bench/fuzz-all configures with clang 19 from Debian.
if(NOT PELORA_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PELORA_FUZZ needs clang (CXX=clang++-19)")
endif()
if(NOT PELORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELORA_FUZZ brings its own sanitizers; leave PELORA_SANITIZE empty")
endif()
# -O1 with line tables only, as OSS-Fuzz builds its targets: reports keep
# file and line, and the build takes a good part less time than -O2 -g.
add_compile_options(-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
