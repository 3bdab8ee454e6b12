// Command-line options of the example programs: "--name value" pairs, each
// name at most once, checked against the names a program knows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::examples {

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

class ExampleOptions {
 public:
  // `known`: each name (without "--") with a line of help for usage().
  ExampleOptions(std::string program, std::vector<std::pair<std::string, std::string>> known);

  // False, with the reason in error(), for an unknown or repeated name or a
  // name without a value.
  bool parse(int argc, char** argv);
  const std::string& error() const { return error_; }
  std::string usage() const;

  // Each false, with the reason in error(), when the value is malformed or
  // out of range; `out` keeps its default when the option was not given.
  bool get(const std::string& name, std::string& out);
  bool getSeconds(const std::string& name, std::chrono::duration<double>& out, double min, double max);
  bool getInteger(const std::string& name, uint32_t& out, uint32_t min, uint32_t max);
  // "WIDTHxHEIGHT", both even (the encoder's YUV input halves them).
  bool getSize(const std::string& name, FrameSize& out, uint32_t min, uint32_t max);

 private:
  bool fail(std::string reason);

  std::string program_;
  std::vector<std::pair<std::string, std::string>> known_;
  std::map<std::string, std::string> values_;
  std::string error_;
};

}  // namespace velto::examples
