#include <cstdio>

#include "version/version.h"

int main() {
  std::puts(pelora::version::Full().c_str());
  return 0;
}
