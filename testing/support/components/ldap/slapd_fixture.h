// A real directory server for the directory tests: slapd on 127.0.0.1 (plain and TLS ports, free
// ones) and on a local socket, with its own configuration, MDB database, test authority and server
// certificate in a temporary folder, seeded with people (alice with two mail values, bob) and a
// group, and a DIGEST-MD5 user (carol) in a sasldb of its own. Ended by its process id.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ldap_test {

// The directory's suffix. The database, the root DN (cn=admin under it), every seeded entry and
// the target of the authz-regexp are all built from it.
inline constexpr char kBase[] = "dc=q7,dc=test";
inline constexpr char kAlice[] = "uid=alice,ou=people,dc=q7,dc=test";
inline constexpr char kAlicePassword[] = "alice-Pa55-word";
// A SASL user name, not a DN. saslpasswd2 stores it in the realm q7test, and the authz-regexp maps
// it to the seeded uid entry of the same name under ou=people.
inline constexpr char kCarol[] = "carol";
inline constexpr char kCarolPassword[] = "carol-Dig3st-word";
// The root DN's password. It is written into slapd.conf as rootpw and given to ldapadd when
// seeding; searches bind as a seeded person instead.
inline constexpr char kAdminPassword[] = "admin-only-for-seeding";

// What command prints on its standard output, and its exit status.
inline std::string Shell(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  int result = pclose(pipe);
  // pclose gives a wait status, so a command ended by a signal reports -1. When popen fails,
  // status keeps whatever the caller put in it.
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return output;
}

// Binding port 0 on loopback lets the kernel pick an unused port, which getsockname reads back.
// The socket is then closed so slapd can bind that port. The result is 0 when bind or getsockname
// fails.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Owns one slapd child process and its temporary folder. Start builds the folder, certificates,
// configuration and sasldb, forks the server and seeds it. Stop ends the process, and the
// destructor stops it and deletes the folder.
class VSlapd {
 public:
  // Starts the server (with TLS listeners and certificates when tls); false with Problem() set
  // when it could not start.
  bool Start(bool tls = true) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char folder[] = "/tmp/q7-slapd-XXXXXX";
    if (!mkdtemp(folder)) return Fail("no temporary folder");
    fFolder = folder;
    fTLS = tls;
    namespace fs = std::filesystem;
    // db is the MDB directory named in slapd.conf. sasl receives the SASL slapd.conf that is later
    // bind-mounted over /etc/ldap/sasl2.
    fs::create_directories(fFolder + "/db");
    fs::create_directories(fFolder + "/sasl");
    if (access("/usr/sbin/slapd", X_OK) != 0) return Fail("slapd is not installed (scripts/setup installs it)");
    if (tls && !MakeCertificates()) return Fail("openssl could not make the test certificates");
    fPort = FreePort();
    fTLSPort = FreePort();
    WriteConfiguration();
    int status = 0;
    // -p reads the password from standard input rather than prompting, -c creates the user and -u
    // sets the realm that slapd.conf's sasl-realm names. The status is not checked; fDigest
    // requires the sasldb2 file instead.
    Shell("printf '%s' '" + std::string(kCarolPassword) + "' | saslpasswd2 -p -f " + fFolder + "/sasldb2 -u q7test -c " +
              kCarol,
          &status);
    // slapd reads its SASL options only from fixed folders: a private mount namespace shows it
    // ours. Without one the server still runs, without DIGEST-MD5 users.
    Shell("unshare -m true", &status);
    // DIGEST-MD5 users need both a private mount namespace (the probe exits 0) and a sasldb that
    // saslpasswd2 actually wrote.
    fDigest = status == 0 && fs::exists(fFolder + "/sasldb2");
    // The ldapi listener is always present, because WaitForAnswer and seeding reach the server
    // through it.
    std::string listeners = "ldap://127.0.0.1:" + std::to_string(fPort) + "/ " + LdapiURL();
    if (tls) listeners += " ldaps://127.0.0.1:" + std::to_string(fTLSPort) + "/";
    // -d stats keeps slapd in the foreground and sends its connection log to standard output. With
    // exec replacing the shell, fPid is slapd itself, so Stop's signals reach it.
    std::string slapd = "exec /usr/sbin/slapd -f " + fFolder + "/slapd.conf -h '" + listeners + "' -d stats";
    std::string command = fDigest ? "exec unshare -m sh -c 'mount --bind " + fFolder + "/sasl /etc/ldap/sasl2 && " +
                                        Escaped(slapd) + "'"
                                  : slapd;
    fPid = fork();
    if (fPid == 0) {
      // The child sends both its output streams to slapd.log, which Log() later reads. _exit(127)
      // runs only if execl fails, and it skips the parent's destructors and stdio buffers.
      int log = open((fFolder + "/slapd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Checked after the child branch, because only the parent gets here. A negative fPid makes
    // Stop do nothing.
    if (fPid < 0) return Fail("fork failed");
    if (!WaitForAnswer()) return Fail("slapd did not answer within 10 s: " + Log());
    // Simple bind as the root DN over the local socket; the entries are added in the file's order.
    Shell("ldapadd -x -H '" + LdapiURL() + "' -D cn=admin," + kBase + " -w " + kAdminPassword + " -f " + fFolder +
              "/seed.ldif",
          &status);
    if (status != 0) return Fail("ldapadd could not seed the directory");
    return true;
  }

  // Stop comes first so the folder is not removed under a running server. The error_code overload
  // keeps remove_all from throwing out of a destructor.
  ~VSlapd() {
    Stop();
    std::error_code ignored;
    if (!fFolder.empty()) std::filesystem::remove_all(fFolder, ignored);
  }

  // Ends the server (its folder stays until the fixture goes, with its log).
  void Stop() {
    // Sends SIGTERM, then polls up to 100 times 50 ms apart (about 5 s) for the child to exit. If
    // it is still running, SIGKILL and a blocking wait follow, so no zombie is left. Setting -1
    // makes a second call, such as the destructor's, do nothing.
    if (fPid > 0) {
      kill(fPid, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(fPid, nullptr, WNOHANG) == fPid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!ended) {
        kill(fPid, SIGKILL);
        waitpid(fPid, nullptr, 0);
      }
      fPid = -1;
    }
  }

  const std::string& Problem() const { return fProblem; }
  bool HasDigestUsers() const { return fDigest; }
  std::string LdapURL() const { return "ldap://127.0.0.1:" + std::to_string(fPort); }
  std::string LdapsURL() const { return "ldaps://127.0.0.1:" + std::to_string(fTLSPort); }
  // ldapi URLs carry the socket path percent-encoded; see Percent.
  std::string LdapiURL() const { return "ldapi://" + Percent(fFolder + "/ldapi"); }
  std::string CAFile() const { return fFolder + "/ca.pem"; }
  // What the server logged so far (its connections, binds and searches).
  std::string Log() const {
    std::ifstream in(fFolder + "/slapd.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // ldapsearch's answer for a simple bind as alice over the local socket: the values of attribute
  // of every entry found, one a line.
  std::string Search(const std::string& base, const std::string& scope, const std::string& filter,
                     const std::string& attribute) const {
    // -o ldif-wrap=no keeps each value on one line so grep sees it whole. grep '^attribute:' also
    // keeps base64 lines written as "attribute::". sort makes the order independent of the
    // server's.
    return Shell("ldapsearch -LLL -o ldif-wrap=no -x -H '" + LdapiURL() + "' -D " + kAlice + " -w " + kAlicePassword +
                 " -b '" + base + "' -s " + scope + " '" + filter + "' " + attribute + " | grep -i '^" + attribute +
                 ":' | sort");
  }

 private:
  bool Fail(const std::string& problem) {
    fProblem = problem;
    return false;
  }
  // For example, /tmp/q7-slapd-ab12cd/ldapi becomes %2Ftmp%2Fq7-slapd-ab12cd%2Fldapi. Only '/' is
  // encoded.
  static std::string Percent(const std::string& path) {
    std::string out;
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
  }
  // Each ' becomes '\'' (close quote, escaped quote, reopen), so the text stays literal inside a
  // single-quoted sh argument.
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }
  bool MakeCertificates() {
    const std::string f = fFolder;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    int status = 0;
    Shell("cd " + f + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Q7 test authority'" +
              " && openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=localhost'" +
              " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf" +
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
              " -extfile ext.cnf",
          &status);
    return status == 0;
  }
  void WriteConfiguration() {
    const std::string f = fFolder;
    std::ofstream conf(f + "/slapd.conf");
    conf << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
         << "include /etc/ldap/schema/inetorgperson.schema\n"
         << "pidfile " << f << "/slapd.pid\nargsfile " << f << "/slapd.args\n"
         << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    // Only with TLS, because without MakeCertificates these files do not exist.
    if (fTLS) {
      conf << "TLSCACertificateFile " << f << "/ca.pem\nTLSCertificateFile " << f << "/server.pem\n"
           << "TLSCertificateKeyFile " << f << "/server.key\n";
    }
    // Maps a DIGEST-MD5 identity such as uid=x,cn=q7test,cn=digest-md5,cn=auth to uid=x,ou=people
    // under the base. maxsize is the MDB map size in bytes (10 MiB). Passwords may only be written
    // by their owner and used anonymously for binding; everything else is readable by anyone.
    conf << "sasl-realm q7test\nsasl-host localhost\nsasl-auxprops sasldb\n"
         << "authz-regexp uid=([^,]*),cn=[^,]*,cn=digest-md5,cn=auth uid=$1,ou=people," << kBase << "\n"
         << "database mdb\nsuffix \"" << kBase << "\"\nrootdn \"cn=admin," << kBase << "\"\nrootpw " << kAdminPassword
         << "\ndirectory " << f << "/db\nmaxsize 10485760\n"
         << "access to attrs=userPassword by self write by anonymous auth by * none\naccess to * by * read\n";
    std::ofstream sasl(f + "/sasl/slapd.conf");
    // The SASL library checks passwords against the folder's own sasldb and offers only
    // DIGEST-MD5.
    sasl << "pwcheck_method: auxprop\nauxprop_plugin: sasldb\nsasldb_path: " << f << "/sasldb2\nmech_list: DIGEST-MD5\n";
    std::ofstream seed(f + "/seed.ldif");
    // Parents come before children (base, then the ou entries, then people and the group), because
    // ldapadd adds entries in file order and each needs its parent.
    seed << "dn: " << kBase << "\nobjectClass: dcObject\nobjectClass: organization\no: Q7 test\ndc: q7\n\n"
         << "dn: ou=people," << kBase << "\nobjectClass: organizationalUnit\nou: people\n\n"
         << "dn: " << kAlice << "\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice Archer\nsn: Archer\n"
         << "mail: alice@q7.test\nmail: archer@q7.test\nuserPassword: " << kAlicePassword << "\n"
         // A value that is no text: four bytes of a picture's header.
         << "jpegPhoto:: /9j/4A==\n\n"
         << "dn: uid=bob,ou=people," << kBase << "\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob Baker\nsn: Baker\n"
         << "mail: bob@q7.test\nuserPassword: bob-password\n\n"
         << "dn: uid=carol,ou=people," << kBase << "\nobjectClass: inetOrgPerson\nuid: carol\ncn: Carol Cole\nsn: Cole\n\n"
         << "dn: ou=groups," << kBase << "\nobjectClass: organizationalUnit\nou: groups\n\n"
         << "dn: cn=staff,ou=groups," << kBase << "\nobjectClass: groupOfNames\ncn: staff\n"
         << "member: " << kAlice << "\nmember: uid=bob,ou=people," << kBase << "\n";
  }
  // Polls the root DSE anonymously over ldapi every 100 ms for up to 10 s.
  bool WaitForAnswer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // The child has already exited and been reaped. Clearing fPid keeps Stop from signalling a
      // process id that may now belong to another process.
      if (waitpid(fPid, nullptr, WNOHANG) == fPid) {
        fPid = -1;
        return false;
      }
      int status = 0;
      Shell("ldapsearch -x -H '" + LdapiURL() + "' -b '' -s base namingContexts", &status);
      if (status == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Empty until Start has made the folder; the destructor removes nothing while it is empty.
  std::string fFolder;
  std::string fProblem;
  bool fTLS = true;
  bool fDigest = false;
  int fPort = 0;
  int fTLSPort = 0;
  // -1 whenever no child is running or it has been reaped.
  pid_t fPid = -1;
};

}  // namespace ldap_test
