#include "gtls_pair.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "quic_udp_driver.h"

extern char** environ;

namespace velto::bench {
namespace {

constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";

// Standard output goes nowhere, standard error to `errors`.
pid_t spawnQuiet(const std::vector<std::string>& args, const std::string& errors = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

void gtlsBulk(const Certs& certs, uint64_t bytes, bool oneDatagramPerSend, const std::string& scratchDir,
              Report& out) {
  if (access(kServer, X_OK) != 0 || access(kClient, X_OK) != 0) return out.put("error", 1);
  const std::string port = std::to_string(remote::quic::test::freeUdpPort());
  std::vector<std::string> serverArgs{kServer, "-q", "--htdocs=" + scratchDir, "--max-dyn-length=" + std::to_string(bytes)};
  if (oneDatagramPerSend) serverArgs.push_back("--max-gso-dgrams=1");
  serverArgs.insert(serverArgs.end(), {"127.0.0.1", port, certs.keyPath, certs.certPath});
  const pid_t server = spawnQuiet(serverArgs);
  if (server < 0) return out.put("error", 1);
  // The server's start, outside every measurement.
  usleep(300000);

  // Without --download the client takes the body and keeps none of it, as
  // our receiving side does. It exits with 0 even when the connection
  // fails, but says so on standard error, which -q leaves quiet otherwise.
  const std::string errors = scratchDir + "/client-errors";
  const auto start = std::chrono::steady_clock::now();
  const pid_t client = spawnQuiet({kClient, "-q", "--exit-on-all-streams-close", "127.0.0.1", port,
                                   "https://127.0.0.1:" + port + "/" + std::to_string(bytes)},
                                  errors);
  int status = 0;
  rusage clientUsage{};
  const bool ran = client > 0 && wait4(client, &status, 0, &clientUsage) == client && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(server, SIGTERM);
  rusage serverUsage{};
  wait4(server, &status, 0, &serverUsage);
  struct stat info {};
  const bool quiet = stat(errors.c_str(), &info) == 0 && info.st_size == 0;
  unlink(errors.c_str());
  if (!ran || !quiet) return out.put("error", 1);
  out.put("mb_per_s", static_cast<double>(bytes) / 1e6 / elapsed);
  out.put("host_cpu_s", cpuSeconds(serverUsage));
  out.put("client_cpu_s", cpuSeconds(clientUsage));
}

}  // namespace velto::bench
