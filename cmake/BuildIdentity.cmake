# The build's identity: the short commit, the built-in update feed and
# feedback receiver addresses and the maker's texts. They are fixed when CMake
# configures and written into one generated header, build_identity.h, which
# the version, update and feedback modules read through the
# pelora_build_identity target. Every text below is a cache variable set with
# -D at configure time; all are empty by default.

# The short commit is read from git; a tree without git history builds with
# an empty commit.
execute_process(
  COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE PELORA_GIT_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)

# The built-in addresses. Empty by default: with no address of the maker yet,
# a made-up host name could later be registered by anyone, so a build reads
# no feed unless one is set here or stored as "update_feed", and posts
# feedback nowhere unless one is set here or in QB_FEEDBACK_URL.
set(PELORA_UPDATE_FEED_URL "" CACHE STRING "Built-in update feed address (empty: none)")
set(PELORA_FEEDBACK_URL "" CACHE STRING "Built-in feedback receiver address (empty: none)")

# The maker's texts, shown by the "about" answer and the feedback settings.
set(PELORA_ABOUT_SITE "" CACHE STRING "The maker's site (empty: none)")
set(PELORA_ABOUT_DOWNLOADS "" CACHE STRING "The maker's download page (empty: none)")
set(PELORA_ABOUT_AUTHOR "" CACHE STRING "The author's name (empty: none)")
set(PELORA_ABOUT_AUTHOR_URL "" CACHE STRING "The author's address (empty: none)")
set(PELORA_ABOUT_AUTHOR_LABEL "" CACHE STRING "The label of the author's site (empty: none)")

# Each value as a C++ string literal, so a quote or a backslash in it cannot
# end the literal early.
foreach(_name GIT_COMMIT UPDATE_FEED_URL FEEDBACK_URL ABOUT_SITE ABOUT_DOWNLOADS ABOUT_AUTHOR ABOUT_AUTHOR_URL
              ABOUT_AUTHOR_LABEL)
  string(REPLACE "\\" "\\\\" _literal "${PELORA_${_name}}")
  string(REPLACE "\"" "\\\"" _literal "${_literal}")
  set(PELORA_${_name}_LITERAL "\"${_literal}\"")
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_identity.h.in ${CMAKE_BINARY_DIR}/generated/build_identity.h @ONLY)
add_library(pelora_build_identity INTERFACE)
target_include_directories(pelora_build_identity INTERFACE ${CMAKE_BINARY_DIR}/generated)
