// VFastCGILauncher: starts the PHP interpreter as a FastCGI responder the program owns, watches that
// it came up, stops it, and keeps a PID file so that an interpreter left behind by a crash is ended at
// the next opening of the database.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/quor/vprocess_launcher.h"

class VQ7Database;

// The interpreter's environment variable that holds the secret of its start; requests carry it as
// kFastCGISecretVariable, and the helper script answers only those whose secret matches.
inline constexpr const char* kFastCGISecretEnvironment = "Q7_PHP_SECRET";
// The interpreter's file name in the application's interpreter folder (folder kind 46).
inline constexpr const char* kPHPInterpreterName = "php-fcgi-q7";
// The system's interpreter (Debian's php-cgi), used when the application ships none.
inline constexpr const char* kSystemPHPInterpreter = "/usr/bin/php-cgi";

class VFastCGILauncher : public kelp::VProcessLauncher {
 public:
  // Retains database (may be null): the PID files go to its own folder.
  explicit VFastCGILauncher(VQ7Database* database);
  // Stops the child and releases the database.
  ~VFastCGILauncher() override;

  void SetExecutablePath(const kelp::VFilePath& path) { fExecutable = path; }
  const kelp::VFilePath& GetExecutablePath() const { return fExecutable; }
  // The address the interpreter serves (a socket path or a host), kept for the owner.
  void SetAddress(const kelp::VString& address) { fAddress = address; }
  const kelp::VString& GetAddress() const { return fAddress; }
  void SetPort(kelp::uWORD port) { fPort = port; }
  kelp::uWORD GetPort() const { return fPort; }

  // Starts the interpreter with these variables (added to the program's environment) and arguments
  // (empty ones are left out), each kept when null. True when the child runs; true at once when it
  // already runs. Refused (false): a missing executable, an address to bind ("-b") that is neither a
  // socket path nor a loopback host with its port.
  bool Start(const std::map<kelp::VString, kelp::VString>* environment, const std::vector<kelp::VString>* arguments);
  void Stop();
  bool IsStarted() const { return fRunning; }
  // The secret of the current start (32 hexadecimal digits), in the child's kFastCGISecretEnvironment.
  const kelp::VString& GetSecret() const { return fSecret; }

  // Ends the interpreters that PID files of the database's folder name and that still run the
  // interpreter recorded in them, then deletes those files.
  static void KillGhostProcesses(VQ7Database* database);

  // The interpreter to launch: "php-fcgi-q7" of the application's interpreter folder when there is
  // one, else the system's php-cgi.
  static kelp::VFilePath GetInterpreterPath();
  // A socket path for the interpreter of port, in the program's private runtime folder (made with mode
  // 0700 under $XDG_RUNTIME_DIR, else under the cache folder, and refused when another user owns it or
  // can enter it). False when there is no such folder.
  static bool MakePrivateSocketPath(kelp::uWORD port, kelp::VString& outPath);

 private:
  bool _DoStart();
  kelp::VFilePath _PIDFilePath(int pid, bool create) const;

  kelp::VFilePath fExecutable;
  kelp::VString fAddress;
  kelp::uWORD fPort = 0;
  bool fRunning = false;
  VQ7Database* fDatabase;
  std::map<kelp::VString, kelp::VString> fEnvironment;
  std::vector<kelp::VString> fArguments;
  kelp::VString fSecret;
  std::string fSocketPath;  // the Unix-domain socket the child binds, removed when it stops
};
