// A test suite of language commands run against the HTTP client tests' loopback peer: the peer
// started once for the suite, its address in the variable "base", and methods run by lines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/platform/nuvo/http_peer.h"

class HTTPPeerCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_peer::ClearProxyEnvironment();
    sPeer = new http_peer::Peer;
  }
  static void TearDownTestSuite() {
    delete sPeer;
    sPeer = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(sPeer->Port(), 0);
    Set("base", test_cells::Text(sPeer->URL("").c_str()));
  }
  // Runs the lines as a method; "result | errors".
  std::string Run(const std::string& lines) {
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(harness.AddMethod(name, lines));
    harness.Run(name);
    return harness.Result() + " | " + harness.ErrorsText();
  }
  std::string Var(const char* name) { return harness.Var(name); }
  void Set(const char* name, ChampVar value) {
    harness.SetVar(name, value);
    effcv(value);
  }

  static inline http_peer::Peer* sPeer = nullptr;
  VLanguageHarness harness;
  int fMethods = 0;
};
