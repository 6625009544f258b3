/*
 * Starts kelmar's Main with the arguments after the program name.
 */
#include <string>
#include <vector>

#include "cmd/kelmar/kelmar.h"

int main(int argc, char** argv) {
  return varnel::cmd::kelmar::Main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
