# Debian's hardening flags (PIE, stack protector, fortify, full RELRO and
# immediate binding) as CMake arguments, one a line, for `mapfile`. Sourced
# by scripts/package, whose Release build ships, and by scripts/test, whose
# plain build makes the program that the package test installs.
#
#   hardening_cmake_args package   dpkg-buildflags' flags as they are, less -g:
#                                  the binary is stripped, so debug information
#                                  would only slow the build
#   hardening_cmake_args test      only the hardening flags: the build type
#                                  chooses optimisation and debug information
hardening_cmake_args() {
  local CFLAGS CXXFLAGS CPPFLAGS LDFLAGS f keep=()
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  if [[ $1 == package ]]; then
    no_debug() { local f=" $1 "; f=${f// -g / }; echo "${f# }"; }
    echo "-DCMAKE_C_FLAGS=$CPPFLAGS $(no_debug "$CFLAGS")"
    echo "-DCMAKE_CXX_FLAGS=$CPPFLAGS $(no_debug "$CXXFLAGS")"
  else
    for f in $CPPFLAGS $CXXFLAGS; do
      [[ $f == -g || $f == -O* || $f == -ffile-prefix-map=* ]] || keep+=("$f")
    done
    echo "-DCMAKE_C_FLAGS=${keep[*]}"
    echo "-DCMAKE_CXX_FLAGS=${keep[*]}"
  fi
  echo "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS"
}
