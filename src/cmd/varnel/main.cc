#include <cstdio>
#include <cstring>

#include "util/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-version") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("varnel version %s\n", varnel::kVersion);
    return 0;
  }
  std::printf("varnel %s: not yet able to run\n", varnel::kVersion);
  return 0;
}
