// The certificate, key and CA files that an example program is given or
// finds, checked before it starts. The library reads them only when it sets
// up a connection; a file that it cannot use then shows only as a connection
// that never comes.
#pragma once

#include <initializer_list>
#include <string>

namespace velto::examples {

// Each returns an empty string when the file is usable, else what is wrong
// with it, naming it: missing, not a regular file (a directory for the CA),
// unreadable, or holding nothing that parses. `role` says whose file it is
// ("the client's certificate").
std::string checkCertificateFile(const std::string& role, const std::string& path);
std::string checkPrivateKeyFile(const std::string& role, const std::string& path);
// A directory of trusted CA certificates under their hashed names
// ("1a2b3c4d.0"): it holds at least one, and each of them parses.
std::string checkCaDirectory(const std::string& role, const std::string& path);

// The host's files as the library's transport finds them: "server.crt" and
// "server.key" of the first shared configuration directory that holds both,
// else VX_TRANSPORT_CERT_PATH and VX_TRANSPORT_PKEY_PATH; the CA directory
// "ca-certs" beside the certificate. `origin` says where they came from.
struct HostTlsFiles {
  std::string certificate;
  std::string key;
  std::string caDirectory;
  std::string origin;
};
HostTlsFiles findHostTlsFiles();

// The first non-empty one of `problems`, or empty.
std::string firstProblem(std::initializer_list<std::string> problems);

// The checks above on the host's files; the first problem, or empty.
std::string checkHostTlsFiles(const HostTlsFiles& files);

}  // namespace velto::examples
