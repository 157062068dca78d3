// Tests that check against a real program (the peer): run a shell command and read what it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace basalt_test {

// What command prints on its standard output; a failing exit status fails the calling test.
inline std::string RunShell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

// The same, without the line ends that end the output.
inline std::string RunShellLine(const std::string& command) {
  std::string out = RunShell(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace basalt_test
