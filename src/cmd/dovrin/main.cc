/*
 * Hands the arguments after the program name to dovrin's Main.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/dovrin/dovrin.h"

int main(int argc, char** argv) {
  return varnel::cmd::dovrin::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), stdout);
}
