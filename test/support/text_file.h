// Reads back what a test's code under test wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace velto::test {

// The whole content of a file; empty when it cannot be read.
inline std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velto::test
