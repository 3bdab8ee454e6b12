#include "tls_files.h"

#include <velto_remote/filesystem_pkey_provider.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace velto::examples {

namespace {

namespace fs = std::filesystem;

// "ROLE PATH", the start of every problem line.
std::string named(const std::string& role, const std::string& path) { return role + " " + path; }

// Empty when `path` is there and of the `wanted` type.
std::string checkType(const std::string& role, const std::string& path, fs::file_type wanted) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (status.type() == fs::file_type::not_found) return named(role, path) + " does not exist";
  if (error) return named(role, path) + " cannot be looked at: " + error.message();
  if (status.type() != wanted) {
    return named(role, path) + (wanted == fs::file_type::directory ? " is not a directory" : " is not a regular file");
  }
  return {};
}

// Empty when `path` is a regular file that this process can read.
std::string checkReadableFile(const std::string& role, const std::string& path) {
  if (std::string problem = checkType(role, path, fs::file_type::regular); !problem.empty()) return problem;
  errno = 0;
  std::ifstream file(path);
  if (!file) return named(role, path) + " cannot be read: " + std::strerror(errno);
  return {};
}

// The files of a CA directory that OpenSSL's lookup by subject hash reads:
// eight lower-case hexadecimal digits, '.', a number.
bool isHashedCertificateName(const std::string& name) {
  constexpr size_t kHashDigits = 8;
  if (name.size() < kHashDigits + 2 || name[kHashDigits] != '.') return false;
  const auto isHashDigit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return std::all_of(name.begin(), name.begin() + kHashDigits, isHashDigit) &&
         std::all_of(name.begin() + kHashDigits + 1, name.end(), isDigit);
}

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

// The library's own reader, so that what parses here parses there.
std::string checkCertificateFile(const std::string& role, const std::string& path) {
  if (std::string problem = checkReadableFile(role, path); !problem.empty()) return problem;
  bssl::UniquePtr<X509> certificate(remote::FilesystemPKeyProvider().exportCertificate(path));
  if (!certificate) return named(role, path) + " holds no PEM certificate";
  return {};
}

std::string checkPrivateKeyFile(const std::string& role, const std::string& path) {
  if (std::string problem = checkReadableFile(role, path); !problem.empty()) return problem;
  bssl::UniquePtr<EVP_PKEY> key(remote::FilesystemPKeyProvider().exportPKey(path, ""));
  if (!key) return named(role, path) + " holds no PEM private key (or an encrypted one)";
  return {};
}

std::string checkCaDirectory(const std::string& role, const std::string& path) {
  if (std::string problem = checkType(role, path, fs::file_type::directory); !problem.empty()) return problem;
  std::error_code error;
  std::vector<std::string> hashed;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (isHashedCertificateName(it->path().filename().string())) hashed.push_back(it->path().string());
  }
  if (error) return named(role, path) + " cannot be read: " + error.message();
  if (hashed.empty()) {
    return named(role, path) + " holds no CA certificate under its subject hash (such as 1a2b3c4d.0)";
  }
  for (const std::string& file : hashed) {
    if (std::string problem = checkCertificateFile("the CA certificate", file); !problem.empty()) {
      return problem + " (in " + role + ")";
    }
  }
  return {};
}

HostTlsFiles findHostTlsFiles() {
  HostTlsFiles files;
  for (const char* directory : {"/usr/local/share/tallwick", "/usr/share/tallwick"}) {
    const fs::path certificate = fs::path(directory) / "server.crt";
    const fs::path key = fs::path(directory) / "server.key";
    std::error_code error;
    if (fs::exists(certificate, error) && fs::exists(key, error)) {
      files = {certificate.string(), key.string(), "", std::string("found in ") + directory};
      break;
    }
  }
  if (files.certificate.empty()) {
    files = {getEnv("VX_TRANSPORT_CERT_PATH"), getEnv("VX_TRANSPORT_PKEY_PATH"), "",
             "from VX_TRANSPORT_CERT_PATH and VX_TRANSPORT_PKEY_PATH"};
  }
  files.caDirectory = (fs::path(files.certificate).parent_path() / "ca-certs").string();
  return files;
}

std::string checkHostTlsFiles(const HostTlsFiles& files) {
  if (files.certificate.empty() || files.key.empty()) {
    return "no host certificate and key: neither /usr/local/share/tallwick nor /usr/share/tallwick holds "
           "server.crt and server.key, and VX_TRANSPORT_CERT_PATH or VX_TRANSPORT_PKEY_PATH is not set";
  }
  const std::string problem =
      firstProblem({checkCertificateFile("the host's certificate", files.certificate),
                    checkPrivateKeyFile("the host's private key", files.key),
                    checkCaDirectory("the directory of the clients' CA certificates", files.caDirectory)});
  return problem.empty() ? problem : problem + " (" + files.origin + ")";
}

std::string firstProblem(std::initializer_list<std::string> problems) {
  for (const std::string& problem : problems) {
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace velto::examples
