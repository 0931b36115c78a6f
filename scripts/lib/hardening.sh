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
  local CFLAGS CXXFLAGS CPPFLAGS LDFLAGS lang flags f keep
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  for lang in C CXX; do
    [[ $lang == C ]] && flags=$CFLAGS || flags=$CXXFLAGS
    keep=()
    for f in $CPPFLAGS $flags; do
      case "$1:$f" in
        *:-g | test:-O* | test:-ffile-prefix-map=*) ;;
        *) keep+=("$f") ;;
      esac
    done
    echo "-DCMAKE_${lang}_FLAGS=${keep[*]}"
  done
  echo "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS"
}
