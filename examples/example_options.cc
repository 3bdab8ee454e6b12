/*
 * Collects the command line as a map from name to text, then converts single values on request. A
 * program calls parse, then the get methods joined by &&, then endsProgram, which prints the usage
 * or lets the program go on. Every failure goes through fail, which keeps just the latest reason,
 * so the chain must stop at the first one. An option that was not given counts as success and
 * leaves the caller's default alone.
 */
#include "example_options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <utility>

#include "exit_status.h"

namespace velto::examples {

namespace {

// The whole text is one number; strtod alone accepts a prefix.
std::optional<double> parseNumber(const std::string& text) {
  // An empty text would otherwise pass as 0: strtod converts nothing and leaves end at the start,
  // which is also the end.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // "1.5s" leaves end at the "s", "1e999" sets errno, and "inf" is consumed whole but is not
  // finite.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<uint32_t> parseUnsigned(const std::string& text) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the loop needs no overflow
  // check. Longer texts are refused even if they only have leading zeros.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

bool isUuid(const std::string& text) {
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = std::find(std::begin(kDashes), std::end(kDashes), i) != std::end(kDashes);
    // At indexes 8, 13, 18 and 23 only a dash will do, elsewhere only a hexadecimal digit: 32
    // digits and 4 dashes make 36.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::string formatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", value);
  return text;
}

}  // namespace

ExampleOptions::ExampleOptions(std::string program, std::vector<std::pair<std::string, std::string>> known,
                               std::string notes)
    : program_(std::move(program)), known_(std::move(known)), notes_(std::move(notes)) {}

bool ExampleOptions::parse(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      helpRequested_ = true;
      // Arguments after --help are not looked at, while mistakes before it have already failed the
      // parse.
      return true;
    }
    if (arg.rfind("--", 0) != 0) return fail("unexpected argument '" + arg + "'");
    const std::string name = arg.substr(2);
    bool isKnown = false;
    for (const auto& [knownName, help] : known_) isKnown = isKnown || knownName == name;
    if (!isKnown) return fail("unknown option '" + arg + "'");
    if (values_.count(name) != 0) return fail("option '" + arg + "' given twice");
    if (i + 1 >= argc) return fail("option '" + arg + "' needs a value");
    // The next argument is taken whatever it looks like, so in "--cert --help" the second word is
    // the value of cert.
    values_[name] = argv[++i];
  }
  return true;
}

std::string ExampleOptions::usage() const {
  std::string text = "usage: " + program_ + " [--option value]...\n       " + program_ + " --help\n";
  for (const auto& [name, help] : known_) text += "  --" + name + "  " + help + "\n";
  return text + notes_;
}

bool ExampleOptions::endsProgram(bool ok, const std::string& missing, int& status) const {
  // Help wins over missing required options, which are tested only afterwards.
  if (ok && helpRequested_) {
    std::cout << usage();
    status = kExitStreamed;
    return true;
  }
  if (ok && missing.empty()) return false;
  std::cerr << program_ << ": " << (ok ? missing : error_) << "\n" << usage();
  status = kExitUsage;
  return true;
}

bool ExampleOptions::get(const std::string& name, std::string& out) {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  // Refusing an explicit empty value lets callers read an empty string as "not given".
  if (it->second.empty()) return fail("--" + name + " is empty");
  out = it->second;
  return true;
}

bool ExampleOptions::getSeconds(const std::string& name, std::chrono::duration<double>& out, double min,
                                double max) {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::optional<double> value = parseNumber(it->second);
  if (!value || *value < min || *value > max) {
    return fail("--" + name + " takes seconds from " + formatNumber(min) + " to " + formatNumber(max));
  }
  out = std::chrono::duration<double>(*value);
  return true;
}

bool ExampleOptions::getInteger(const std::string& name, uint32_t& out, uint32_t min, uint32_t max) {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::optional<uint32_t> value = parseUnsigned(it->second);
  if (!value || *value < min || *value > max) {
    return fail("--" + name + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  }
  out = *value;
  return true;
}

bool ExampleOptions::getSize(const std::string& name, FrameSize& out, uint32_t min, uint32_t max) {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  const std::string& text = it->second;
  // "1280x720" splits at index 4. With a second "x", as in "1280x720x2", the height text is
  // "720x2", which parseUnsigned refuses.
  const size_t x = text.find('x');
  const std::optional<uint32_t> width = x == std::string::npos ? std::nullopt : parseUnsigned(text.substr(0, x));
  const std::optional<uint32_t> height = x == std::string::npos ? std::nullopt : parseUnsigned(text.substr(x + 1));
  const auto fits = [&](const std::optional<uint32_t>& v) { return v && *v >= min && *v <= max && *v % 2 == 0; };
  if (!fits(width) || !fits(height)) {
    return fail("--" + name + " takes WIDTHxHEIGHT, each even and from " + std::to_string(min) + " to " +
                std::to_string(max));
  }
  // Written only when both numbers fit, so a failure never leaves a half-changed size.
  out = FrameSize{*width, *height};
  return true;
}

bool ExampleOptions::getUuid(const std::string& name, std::string& out) {
  const auto it = values_.find(name);
  if (it == values_.end()) return true;
  if (!isUuid(it->second)) {
    return fail("--" + name + " takes a UUID (8-4-4-4-12 hexadecimal digits), not '" + it->second + "'");
  }
  out = it->second;
  return true;
}

bool ExampleOptions::fail(std::string reason) {
  error_ = std::move(reason);
  return false;
}

}  // namespace velto::examples
