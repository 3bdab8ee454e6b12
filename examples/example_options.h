// Command-line options of the example programs: "--name value" pairs, each
// name at most once, checked against the names a program knows, or "--help".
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
  // `known`: each name (without "--") with a line of help for usage();
  // `notes`: lines that usage() prints after the options.
  ExampleOptions(std::string program, std::vector<std::pair<std::string, std::string>> known,
                 std::string notes = "");

  // False, with the reason in error(), for an unknown or repeated name or a
  // name without a value. A "--help" in place of a name ends the parse:
  // true, and helpRequested().
  bool parse(int argc, char** argv);
  bool helpRequested() const { return helpRequested_; }
  const std::string& error() const { return error_; }
  std::string usage() const;

  // Once the options are read (`ok`: parse and every get succeeded; `missing`:
  // empty, or which required options are absent): true, with the exit status
  // in `status`, when the program ends here. After --help the usage goes to
  // standard output (status 0); otherwise the reason and the usage go to
  // standard error (status 2).
  bool endsProgram(bool ok, const std::string& missing, int& status) const;

  // Each false, with the reason in error(), when the value is malformed or
  // out of range; `out` keeps its default when the option was not given.
  bool get(const std::string& name, std::string& out);
  bool getSeconds(const std::string& name, std::chrono::duration<double>& out, double min, double max);
  bool getInteger(const std::string& name, uint32_t& out, uint32_t min, uint32_t max);
  // "WIDTHxHEIGHT", both even (the encoder's YUV input halves them).
  bool getSize(const std::string& name, FrameSize& out, uint32_t min, uint32_t max);
  // 8-4-4-4-12 hexadecimal digits, in either letter case.
  bool getUuid(const std::string& name, std::string& out);

 private:
  bool fail(std::string reason);

  std::string program_;
  std::vector<std::pair<std::string, std::string>> known_;
  std::string notes_;
  bool helpRequested_ = false;
  std::map<std::string, std::string> values_;
  std::string error_;
};

}  // namespace velto::examples
