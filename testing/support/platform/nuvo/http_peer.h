// The HTTP client tests' peer (http_peer.py beside this file) started on a loopback port for the
// length of a test, and stopped by closing its input (it may serve over TLS, see the script).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace http_peer {

inline std::string SourceDir() {
  const char* dir = std::getenv("Q7_SOURCE_DIR");
  return dir ? dir : ".";
}

// The tests reach their loopback peers directly, whatever proxy the machine's environment names.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
}

class Peer {
 public:
  // args: the script's arguments (none: plain HTTP).
  explicit Peer(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string script = SourceDir() + "/testing/support/platform/nuvo/http_peer.py";
    std::vector<char*> argv{const_cast<char*>("python3"), script.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&fPid, "python3", &actions, nullptr, argv.data(), environ) != 0) fPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    fInput = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    fPort = std::atoi(line.c_str());
  }
  ~Peer() {
    if (fInput >= 0) close(fInput);
    if (fPid > 0) {
      int status = 0;
      waitpid(fPid, &status, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const { return fPort; }
  std::string URL(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(fPort) + path;
  }

 private:
  pid_t fPid = -1;
  int fInput = -1;
  int fPort = 0;
};

}  // namespace http_peer
