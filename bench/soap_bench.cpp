// A web service call against an action call: the built program Q7 serves a database on loopback, and
// one C++ client on one kept-alive connection calls a published method adding two longints through
// "/Q7SOAP/DOC" (an envelope parsed, the arguments placed, the reply written), then a web method
// answering the same sum through "/q7action/" (the numbers read from its path, the sum sent as its page). Neither sends a session
// cookie, so each call gets a web process of its own on both roads. Same client, same run; the ratio
// tells how much SOAP's parsing and writing add to a method call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "engine/strata_types.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

namespace {

std::string sFolder;
int sPort = 0;
pid_t sProgram = 0;

int FreePort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  close(descriptor);
  return ntohs(address.sin_port);
}

// One kept-alive HTTP/1.1 connection: a request written, its answer read to the end of its body.
class Connection {
 public:
  bool Open() {
    fSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(sPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connect(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() {
    if (fSocket >= 0) close(fSocket);
  }
  // The answer's body; empty when the exchange failed or the status was not 200.
  std::string Exchange(const std::string& request) {
    if (send(fSocket, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return {};
    std::string data;
    char buffer[8192];
    size_t headerEnd = std::string::npos, length = 0;
    while (true) {
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          size_t at = data.find("Content-Length: ");
          length = at == std::string::npos ? 0 : std::strtoul(data.c_str() + at + 16, nullptr, 10);
        }
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
      ssize_t read = recv(fSocket, buffer, sizeof buffer, 0);
      if (read <= 0) return {};
      data.append(buffer, size_t(read));
    }
    fLastHead = data.substr(0, std::min(data.size(), headerEnd + 4 + length));
    if (data.compare(0, 12, "HTTP/1.1 200") != 0) return {};
    return data.substr(headerEnd + 4, length);
  }
  // The last answer whole (for the report of an unexpected one).
  const std::string& GetLastHead() const { return fLastHead; }

 private:
  int fSocket = -1;
  std::string fLastHead;
};

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Prepare() {
  char folder[] = "/tmp/q7_soap_bench_XXXXXX";
  if (!mkdtemp(folder)) return false;
  sFolder = folder;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    std::string path = sFolder + "/" + name;
    std::system(("mkdir -p '" + path + "'").c_str());
    setenv(name, path.c_str(), 1);
  }
  if (!VLanguageHarness::LoadLanguage()) return false;
  database_builder::Description description;
  description.tables.push_back({"People", {{"Name", kStrataField_String, 80}}});
  description.projectMethods = {
      {"Add", "Declare longint($1;$2)\nDeclare longint($0)\n$0:=$1+$2", false, false, true},
      // The action reads its two numbers from its path ("/20/22") and answers their sum as its page.
      {"AddAction",
       "vRest:=Part of text($1;2)\nvSlash:=Find in text(\"/\";vRest)\n"
       "vSum:=Text to number(Part of text(vRest;1;vSlash-1))+Text to number(Part of text(vRest;vSlash+1))\n"
       "Web send text(Value to text(vSum);\"text/plain\")",
       false, true, false},
  };
  std::string problem;
  kelp::VFilePath structure = database_builder::BuildTestDatabase(description, sFolder, "Soap", &problem);
  if (structure.IsEmpty()) {
    std::fprintf(stderr, "the database could not be built: %s\n", problem.c_str());
    return false;
  }
  // The program's resources with settings that start the web server on a free loopback port.
  sPort = FreePort();
  std::string resources = sFolder + "/resources";
  std::system(("mkdir -p '" + resources + "' && ln -s '" Q7_SOURCE_DIR "/resources/'* '" + resources + "/'").c_str());
  std::ofstream(resources + "/default.Q7Settings")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<preferences><org.q7project><web><standalone_server>"
      << "<configuration port_number=\"" << sPort << "\" publish_at_startup=\"true\" listening_address=\"127.0.0.1\""
      << " allow_ssl=\"false\"/></standalone_server></web></org.q7project></preferences>\n";
  setenv("Q7_RESOURCES", resources.c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  sProgram = fork();
  if (sProgram == 0) {
    freopen("/dev/null", "w", stdout);
    execl(Q7_PROGRAM, Q7_PROGRAM, "--structure", structure.GetPath().ToUTF8().c_str(), nullptr);
    _exit(127);
  }
  // Ready once the description answers.
  for (int i = 0; i < 600; ++i) {
    Connection probe;
    if (probe.Open() && !probe.Exchange("GET /q7wsdl/doc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "the program did not serve on port %d\n", sPort);
  return false;
}

void Calls(benchmark::State& state, const std::string& request, const char* expected) {
  Connection connection;
  if (!connection.Open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    std::string body = connection.Exchange(request);
    if (body.find(expected) == std::string::npos) {
      state.SkipWithError(("unexpected answer: " + body + " after " + connection.GetLastHead()).c_str());
      break;
    }
  }
}

void BM_Q7_SOAPDocumentCall(benchmark::State& state) {
  std::string envelope =
      "<?xml version=\"1.0\"?><soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap-env:Body><ns0:Add xmlns:ns0=\"http://www.q7project.org/namespace/default\"><ns0:Qseven_arg1>20"
      "</ns0:Qseven_arg1><ns0:Qseven_arg2>22</ns0:Qseven_arg2></ns0:Add></soap-env:Body></soap-env:Envelope>";
  Calls(state, Post("/Q7SOAP/DOC", envelope), ">42</ns1:Qseven_arg0>");
}

void BM_Q7_ActionCall(benchmark::State& state) {
  Calls(state, "GET /q7action/AddAction/20/22 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "42");
}

BENCHMARK(BM_Q7_SOAPDocumentCall)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Q7_ActionCall)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) {
    if (sProgram > 0) kill(sProgram, SIGTERM);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"add two longints", "BM_Q7_SOAPDocumentCall", "BM_Q7_ActionCall"}}, "SOAP us", "action us");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  kill(sProgram, SIGTERM);
  int status = 0;
  waitpid(sProgram, &status, 0);
  std::system(("rm -rf '" + sFolder + "'").c_str());
  return 0;
}
