# address and undefined go together; thread must run alone.
# Sanitizer builds compile at -O1 with line tables only: about a third less
# compile time than -O2 -g, which CI's budget needs for two extra builds of
# everything, while reports keep their file and line.
if(NOT PELORA_SANITIZE STREQUAL "")
  add_compile_options(-O1 -g1)
endif()
if(PELORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(PELORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT PELORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "PELORA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# g++ 12 reports false "may be used uninitialized" warnings inside libstdc++
# (std::regex, std::function) once sanitizer instrumentation is on; they
# would fail -Werror builds without pointing at our code.
if(NOT PELORA_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
