# Warnings apply to our own targets only (they link pelora_warnings), never to
# the system headers of our dependencies.
add_library(pelora_warnings INTERFACE)
target_compile_options(pelora_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(PELORA_WERROR)
  target_compile_options(pelora_warnings INTERFACE -Werror)
endif()
