/*
 * Exercises the open-request channel: message coding and refusal, arguments turned into URLs, URLs
 * stripped for display and socket naming, then a fixture that runs real listeners. SetUp points
 * XDG_RUNTIME_DIR at a fresh temporary folder, so GetOpenRequestFolder makes <root>/Q7 there, and
 * TearDown restores the variable and removes the folder. The fixture's handler records each URL
 * taken under a mutex and wakes WaitTaken. Exchange speaks raw bytes to the socket so tests can
 * send malformed messages and read the one-byte answer.
 */
#include "app/shell/open_request_channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string Bytes(const std::string& url) { return EncodeOpenRequest(url); }

// The reason is dropped; url is optional so the table cases can check the state alone.
EOpenRequestDecode Decode(const std::string& bytes, std::string* url = nullptr) {
  std::string got, why;
  EOpenRequestDecode state = DecodeOpenRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), got, &why);
  if (url) *url = got;
  return state;
}

TEST(OpenRequestMessage, DecodesWhatIsSentAndRefusesTheRest) {
  std::string good = Bytes("file:///home/a/Base.Q7B");
  std::string url;
  EXPECT_EQ(Decode(good, &url), EOpenRequestDecode::kComplete);
  EXPECT_EQ(url, "file:///home/a/Base.Q7B");

  std::string header = good.substr(0, 8);
  // Bytes 8 to 11 are the length, little-endian: 01 00 01 00 is 0x00010001 = 65537, one past
  // kMaxOpenRequestSize (65536). No text follows, so only the length can turn kNeedMore into
  // kRefused.
  std::string overLength = header + std::string("\x01\x00\x01\x00", 4);  // 65537 bytes announced
  std::string atLimit = Bytes("q7://" + std::string(kMaxOpenRequestSize - 5, 'h'));
  // Byte 4 is the version and bytes 5 to 7 are the reserved zeros, so the "another version" and
  // "reserved byte set" cases change one byte each. "Q8" is refused without the full header
  // because it is already not a correct beginning.
  struct Case {
    const char* name;
    std::string bytes;
    EOpenRequestDecode expected;
  } cases[] = {
      {"nothing yet", "", EOpenRequestDecode::kNeedMore},
      {"part of the header", good.substr(0, 5), EOpenRequestDecode::kNeedMore},
      {"part of the text", good.substr(0, good.size() - 1), EOpenRequestDecode::kNeedMore},
      {"at the size limit", atLimit, EOpenRequestDecode::kComplete},
      {"wrong first byte", "X" + good.substr(1), EOpenRequestDecode::kRefused},
      {"wrong first byte, seen early", "Q8", EOpenRequestDecode::kRefused},
      {"another version", good.substr(0, 4) + '\x02' + good.substr(5), EOpenRequestDecode::kRefused},
      {"reserved byte set", good.substr(0, 6) + '\x01' + good.substr(7), EOpenRequestDecode::kRefused},
      {"empty text", Bytes(""), EOpenRequestDecode::kRefused},
      {"over the size limit", overLength, EOpenRequestDecode::kRefused},
      {"bytes past the text", good + "x", EOpenRequestDecode::kRefused},
      {"line feed", Bytes("file:///a\n/b"), EOpenRequestDecode::kRefused},
      {"zero byte", Bytes(std::string("file:///a\0b", 11)), EOpenRequestDecode::kRefused},
      {"not UTF-8", Bytes("file:///a\xC3"), EOpenRequestDecode::kRefused},
      {"a path, not a URL", Bytes("/home/a/Base.Q7B"), EOpenRequestDecode::kRefused},
      {"scheme starting with a digit", Bytes("7q://host"), EOpenRequestDecode::kRefused},
  };
  // The case name is printed with any failure, so a wrong row can be found in the table.
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.expected) << c.name;
}

TEST(OpenRequestMessage, ArgumentsBecomeURLs) {
  char current[4096];
  // A relative argument resolves against the current folder, so the expected URL is built from it.
  ASSERT_NE(getcwd(current, sizeof current), nullptr);
  EXPECT_EQ(OpenRequestURLFromArgument("q7://server:19813/Base"), "q7://server:19813/Base");
  EXPECT_EQ(OpenRequestURLFromArgument("file:///a/B.Q7B"), "file:///a/B.Q7B");
  // The space and the percent sign are percent-encoded in the path: ' ' becomes %20, '%' becomes
  // %25.
  EXPECT_EQ(OpenRequestURLFromArgument("/a b/Base%.Q7B"), "file:///a%20b/Base%25.Q7B");
  // A relative path is taken against the current folder; a colon later in a path is no scheme.
  EXPECT_EQ(OpenRequestURLFromArgument("x/Base.Q7B"), "file://" + std::string(current) + "/x/Base.Q7B");
  // The colon comes after a slash, so it is no scheme; in the path it is encoded as %3A.
  EXPECT_EQ(OpenRequestURLFromArgument("/a/c:d.Q7B"), "file:///a/c%3Ad.Q7B");
  EXPECT_EQ(OpenRequestURLFromArgument(""), "");
}

TEST(OpenRequestMessage, URLsAreShownWithoutTheirCredentials) {
  EXPECT_EQ(OpenRequestURLForDisplay("q7://joe:secret@server:19813/Base"), "q7://server:19813/Base");
  EXPECT_EQ(OpenRequestURLForDisplay("q7://joe@server"), "q7://server");
  EXPECT_EQ(OpenRequestURLForDisplay("q7://server/a@b"), "q7://server/a@b");  // an @ past the authority stays
  EXPECT_EQ(OpenRequestURLForDisplay("file:///home/a@b/Base.Q7B"), "file:///home/a@b/Base.Q7B");
  // A URL without "//" has no authority, so its '@' stays.
  EXPECT_EQ(OpenRequestURLForDisplay("mailto:joe@server"), "mailto:joe@server");
}

TEST(OpenRequestMessage, SocketPathsAreNamedSafely) {
  EXPECT_EQ(GetOpenRequestSocketPath("/run/x", "Q7"), "/run/x/Q7.sock");
  // The space and each slash become '_' while dots stay, and ".sock" is appended.
  EXPECT_EQ(GetOpenRequestSocketPath("/run/x", "My App/../v2"), "/run/x/My_App_.._v2.sock");
  // A name of only dots is refused, so the path cannot point at the parent folder.
  EXPECT_EQ(GetOpenRequestSocketPath("/run/x", ".."), "");
  EXPECT_EQ(GetOpenRequestSocketPath("/run/x", ""), "");
  // 120 characters plus the folder and ".sock" exceed sun_path, which holds 108 bytes on Linux.
  EXPECT_EQ(GetOpenRequestSocketPath("/run/x", std::string(120, 'a')), "");  // past a socket address
}

class OpenRequestChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/q7_openreq_XXXXXX";
    fRoot = mkdtemp(pattern);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    fSavedRuntime = runtime ? runtime : "";
    // Remembers whether the variable existed at all, so TearDown can unset it instead of leaving
    // it empty.
    fHadRuntime = runtime != nullptr;
    setenv("XDG_RUNTIME_DIR", fRoot.c_str(), 1);
    std::string why;
    ASSERT_TRUE(GetOpenRequestFolder(fFolder, why)) << why;
    fSocket = GetOpenRequestSocketPath(fFolder, "Q7");
  }
  void TearDown() override {
    if (fHadRuntime) setenv("XDG_RUNTIME_DIR", fSavedRuntime.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    // The mkdtemp name holds no quote, so single quotes suffice for the shell.
    std::string command = "rm -rf '" + fRoot + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The reason is kept in fWhy so a test can check why a start was refused.
  bool StartListener(VOpenRequestListener& listener) {
    std::string why;
    bool started = listener.Start(
        fSocket,
        [this](const std::string& url) {
          // The handler runs on the listener's thread, hence the lock.
          std::lock_guard lock(fMutex);
          fTaken.push_back(url);
          fChanged.notify_all();
        },
        why);
    fWhy = why;
    return started;
  }
  std::vector<std::string> WaitTaken(size_t count) {
    std::unique_lock lock(fMutex);
    // On timeout the list is still returned, so the caller's comparison fails instead of hanging.
    fChanged.wait_for(lock, std::chrono::seconds(10), [&] { return fTaken.size() >= count; });
    return fTaken;
  }
  // Connects, sends bytes, and reads the answer until the listener closes: its bytes.
  std::string Exchange(const std::string& bytes) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most size-1 bytes keeps the zeroed last byte as the terminator.
    std::strncpy(address.sun_path, fSocket.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      // A failed connect is told apart from an empty answer, which the other-user test relies on.
      return "no connection";
    }
    // MSG_NOSIGNAL keeps a listener that already closed from ending the test with SIGPIPE; an
    // empty string sends nothing at all.
    if (!bytes.empty()) EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1) answer += c;
    close(fd);
    return answer;
  }

  std::string fRoot, fFolder, fSocket, fWhy, fSavedRuntime;
  bool fHadRuntime = false;
  std::mutex fMutex;
  std::condition_variable fChanged;
  std::vector<std::string> fTaken;
};

TEST_F(OpenRequestChannelTest, TheFolderIsPrivate) {
  // lstat inspects a link itself rather than its target.
  struct stat info {};
  ASSERT_EQ(lstat(fFolder.c_str(), &info), 0);
  EXPECT_EQ(fFolder, fRoot + "/Q7");
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder others may enter, a link, or a file in its place is never used.
  std::string folder, why;
  // Mode 0755 lets others enter, so the folder must be refused.
  ASSERT_EQ(chmod(fFolder.c_str(), 0755), 0);
  EXPECT_FALSE(GetOpenRequestFolder(folder, why));
  EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
  ASSERT_EQ(rmdir(fFolder.c_str()), 0);
  ASSERT_EQ(mkdir((fRoot + "/elsewhere").c_str(), 0700), 0);
  // Even a link to a private folder is refused, because lstat sees a link.
  ASSERT_EQ(symlink((fRoot + "/elsewhere").c_str(), fFolder.c_str()), 0);
  EXPECT_FALSE(GetOpenRequestFolder(folder, why));
  EXPECT_NE(why.find("is not a folder"), std::string::npos) << why;
  // Giving the folder to another user needs root; otherwise this case is skipped.
  if (geteuid() == 0) {
    ASSERT_EQ(unlink(fFolder.c_str()), 0);
    ASSERT_EQ(mkdir(fFolder.c_str(), 0700), 0);
    ASSERT_EQ(chown(fFolder.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(GetOpenRequestFolder(folder, why));
    EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
  }
}

TEST_F(OpenRequestChannelTest, RequestsReachTheRunningListener) {
  std::string why;
  // Without a listener nobody serves the socket.
  EXPECT_EQ(SendOpenRequest(fSocket, "q7://host/Base", why), EOpenRequestSend::kNoProgram);

  VOpenRequestListener listener;
  ASSERT_TRUE(StartListener(listener)) << fWhy;
  struct stat info {};
  ASSERT_EQ(stat(fSocket.c_str(), &info), 0);
  // The socket file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(SendOpenRequest(fSocket, "file:///a/Base.Q7B", why), EOpenRequestSend::kTaken) << why;
  EXPECT_EQ(SendOpenRequest(fSocket, "q7://host/Base", why), EOpenRequestSend::kTaken) << why;
  // One thread serves one connection at a time, so the URLs arrive in the order sent.
  EXPECT_EQ(WaitTaken(2), (std::vector<std::string>{"file:///a/Base.Q7B", "q7://host/Base"}));

  // A second listener leaves the channel to the one serving it.
  VOpenRequestListener second;
  EXPECT_FALSE(StartListener(second));
  EXPECT_NE(fWhy.find("another program serves"), std::string::npos) << fWhy;

  listener.Stop();
  // Stop removes the socket file it made.
  EXPECT_NE(stat(fSocket.c_str(), &info), 0) << "the socket file stays after the stop";
  EXPECT_EQ(SendOpenRequest(fSocket, "q7://host/Base", why), EOpenRequestSend::kNoProgram);
}

TEST_F(OpenRequestChannelTest, ASocketLeftBehindIsReplaced) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, fSocket.c_str(), sizeof address.sun_path - 1);
  // bind makes the socket file; closing without unlink leaves a file nobody listens on.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);  // the file stays, nobody listens: a program that ended without its cleanup
  VOpenRequestListener listener;
  // Start finds nobody answering and replaces the file.
  ASSERT_TRUE(StartListener(listener)) << fWhy;
  std::string why;
  EXPECT_EQ(SendOpenRequest(fSocket, "q7://host/Base", why), EOpenRequestSend::kTaken) << why;

  // Any other file in its place is left alone.
  listener.Stop();
  FILE* file = std::fopen(fSocket.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  VOpenRequestListener other;
  // A regular file in the socket's place is refused and left in place.
  EXPECT_FALSE(StartListener(other));
  EXPECT_NE(fWhy.find("is not a socket"), std::string::npos) << fWhy;
}

TEST_F(OpenRequestChannelTest, BadPeersAreRefusedAndTheNextOneIsServed) {
  VOpenRequestListener listener;
  // Shortened so the half-sent and empty exchanges are refused after 300 ms rather than 2 s.
  listener.SetReceiveTimeoutMilliseconds(300);
  ASSERT_TRUE(StartListener(listener)) << fWhy;
  // A length of 0x7FFFFFFF: refused from the header alone.
  std::string oversized = Bytes("q7://h").substr(0, 8) + std::string("\xFF\xFF\xFF\x7F", 4);
  EXPECT_EQ(Exchange("GET / HTTP/1.0\r\n\r\n"), "R");
  EXPECT_EQ(Exchange(oversized), "R");
  EXPECT_EQ(Exchange(Bytes("/not/a/url")), "R");
  // A peer that stops half-way is refused when its time is up, and holds nobody else back.
  EXPECT_EQ(Exchange(Bytes("q7://h").substr(0, 6)), "R");
  // Nothing is sent, so only the receive timeout ends this connection.
  EXPECT_EQ(Exchange(""), "R");
  // After every refusal the listener still takes a correct request.
  EXPECT_EQ(Exchange(Bytes("q7://host/Base")), "A");
  EXPECT_EQ(WaitTaken(1), std::vector<std::string>{"q7://host/Base"});
}

// A peer of another user gets no answer and nothing is taken, even where the socket file lets it in.
TEST_F(OpenRequestChannelTest, AnotherUsersPeerIsNotAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  VOpenRequestListener listener;
  ASSERT_TRUE(StartListener(listener)) << fWhy;
  // The folders and the socket are opened to everyone so only the listener's own check on the
  // peer's user can stop the child.
  ASSERT_EQ(chmod(fRoot.c_str(), 0755), 0);
  ASSERT_EQ(chmod(fFolder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(fSocket.c_str(), 0666), 0);
  pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user, since a process that is no longer root cannot change
    // its group. Exit 0 means connected but closed without any answer; 3, 4 and 5 mark a failed
    // drop, no connection and an answer received.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string answer = Exchange(Bytes("q7://host/Base"));
    _exit(answer == "no connection" ? 4 : answer.empty() ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The listener goes on serving its own user after ignoring the other.
  EXPECT_EQ(Exchange(Bytes("q7://host/Other")), "A");
  EXPECT_EQ(WaitTaken(1), std::vector<std::string>{"q7://host/Other"});
}

}  // namespace
