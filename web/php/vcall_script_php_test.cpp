// PHP run from methods against Debian's php-cgi started by the interpreter handler: scripts with
// their output and headers, functions called with typed parameters and typed results, errors as
// headers, the options, the pseudo-functions, an interpreter killed between and during calls, the
// recycling after the maximum requests with its bounded drain, the settings, and the helper's refusal
// of requests without the secret of the interpreter's start.
#include "web/php/vcall_script_php.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell/application_database.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/quor/venvironment_variables.h"
#include "process/q7_task.h"
#include "structure/database_settings.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/engine/strata_test_support.h"
#include "web/php/vfastcgi.h"
#include "web/php/vfastcgi_launcher.h"
#include "web/php/vphp_fastcgi_handler.h"

namespace fs = std::filesystem;
using kelp::VRefPtr;
using kelp::VString;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool IsGone(int pid) {
  // A child of the launcher that was killed stays a zombie until the launcher reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

void WaitGone(int pid) {
  for (int i = 0; i < 300 && !IsGone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class PHPRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kSystemPHPInterpreter, X_OK) != 0)
      GTEST_SKIP() << "php-cgi (php8.2-cgi) is not installed: scripts/setup installs it";
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-php-run");
    // The program's interpreter folder (resources/php/Mac) with the shipped helper and php.ini.
    fResources = fs::path(fFolder) / "resources";
    fs::create_directories(fResources / "php" / "Mac");
    fs::path shipped = fs::path(std::getenv("Q7_RESOURCES")) / "php" / "Mac";
    for (const char* name : {PHP_MAIN_SCRIPT_FILE_NAME, "php.ini"})
      fs::copy_file(shipped / name, fResources / "php" / "Mac" / name);
    if (!kelp::VProcess::Get()) fProcess = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->SetFolder(kelp::MakeOsType("RSRC"), VString(fResources.string() + "/"));
    VString helper;
    VCallScriptPHP::GetDefaultMainScriptPosixPath(helper, true);
    ASSERT_FALSE(helper.IsEmpty());
    VCallScriptPHP::ResetPHPiniFileUpdated();

    std::string problem;
    kelp::VFilePath structure = database_builder::BuildTestDatabase({}, fFolder, "PHPBase", &problem);
    ASSERT_FALSE(structure.IsEmpty()) << problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fBaseFolder = fs::path(structure.GetPath().ToUTF8()).parent_path();
    VPHPFastCGIHandler::Get().SetForcedSetting(kPHPSetting_Children, 2);
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());

    Script("page.php",
           "<?php header('X-Test: yes'); echo 'body ', $_SERVER['_Q7_ScriptPath'] === __FILE__ ? 'here' : 'elsewhere';");
    Script("functions.php",
           "<?php\n"
           "function add($a, $b) { return $a + $b; }\n"
           "function negate($b) { return !$b; }\n"
           "function same($v) { return $v; }\n"
           "function weekday($d) { return (new DateTime($d))->setTimezone(new DateTimeZone(date_default_timezone_get()))->format('l'); }\n"
           "function total($values) { return array_sum($values); }\n"
           "function squares($n) { return $n > 0 ? array_map(fn($i) => $i * $i, range(1, $n)) : []; }\n"
           "function bump($o) { $o['a'] += 1; $o['tags'][] = 'new'; return $o; }\n"
           "function shout($t) { trigger_error('quiet please', E_USER_WARNING); return strtoupper($t); }\n");
    Set("dir", fBaseFolder.string() + "/scripts/");
  }
  void TearDown() override {
    VCallScriptPHP::QuitQ7HandledFastCGI(true, true);
    fHarness.reset();
    if (fDatabase && VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    if (!fFolder.empty()) strata_test::RemoveFolder(fFolder);
    fProcess.reset();
  }

  void Script(const char* name, const std::string& code) {
    fs::create_directories(fBaseFolder / "scripts");
    std::ofstream(fBaseFolder / "scripts" / name) << code;
  }
  void Set(const char* name, const std::string& text) {
    ChampVar value = test_cells::Text(text.c_str());
    fHarness->SetVar(name, value);
    effcv(value);
  }
  // Runs the lines as a method: "result | errors".
  std::string Run(const std::string& lines) {
    std::string name = "M" + std::to_string(++fMethods);
    EXPECT_TRUE(fHarness->AddMethod(name, lines));
    fHarness->Run(name);
    return fHarness->Result() + " | " + fHarness->ErrorsText();
  }
  std::string Var(const char* name) { return fHarness->Var(name); }
  VCallScriptPHP* Context() { return fHarness->GetContext()->GetCallScriptPHP(); }
  std::string SentParameters() {
    auto& variables = Context()->GetLastRequestVariables();
    auto found = variables.find(VString(ENV_VAR_PARAM_JSON));
    return found == variables.end() ? "(none)" : found->second.ToUTF8();
  }

  std::unique_ptr<kelp::VProcess> fProcess;
  std::string fFolder;
  fs::path fResources, fBaseFolder;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
};

TEST_F(PHPRun, AScriptGivesItsBodyAndItsHeadersAndTheDatabaseGetsItsPHPini) {
  EXPECT_EQ(Run("Declare text(out)\n$0:=Run PHP(dir+\"page.php\"; \"\"; out)"), "true | none");
  EXPECT_EQ(Var("out"), "'body here'");
  EXPECT_EQ(Run("Make text array(labels; 0)\nMake text array(values; 0)\nMake text array(names; 0)\n"
                "Make text array(headers; 0)\nGet more PHP results(*; labels; values; names; headers)\n"
                "i:=Find array element(names; \"X-Test\")\n$0:=headers{i}"),
            "'yes' | none");
  EXPECT_EQ(Run("Declare text(body)\nGet more PHP results(body)\n$0:=body"), "'body here' | none");

  // A file URL with a percent-encoded space.
  fs::create_directories(fBaseFolder / "scripts" / "a b");
  std::ofstream(fBaseFolder / "scripts" / "a b" / "x.php") << "<?php echo 'spaced';";
  EXPECT_EQ(Run("Declare text(out)\n$0:=Run PHP(\"file://\"+Replace in text(dir; \" \"; \"%20\")+\"a%20b/x.php\"; \"\"; out)"),
            "true | none");
  EXPECT_EQ(Var("out"), "'spaced'");

  // The database's php.ini: the shipped one, given the line that runs the helper.
  std::string ini = ReadFile(fBaseFolder / "Resources" / "php.ini");
  EXPECT_EQ(ini.rfind(ReadFile(fResources / "php" / "Mac" / "php.ini"), 0), 0u) << ini;
  EXPECT_NE(ini.find("\rauto_prepend_file = \"" + (fResources / "php" / "Mac" / PHP_MAIN_SCRIPT_FILE_NAME).string() + "\"\r"),
            std::string::npos);
}

TEST_F(PHPRun, FunctionsTakeTypedParametersAndGiveTypedResults) {
  struct Case {
    std::string declare, call, expected;
  };
  const Case cases[] = {
      {"text(r)", "\"\"; \"strtoupper\"; r; \"héllo\"", "'HéLLO'"},  // ASCII letters only, UTF-8 kept
      {"real(r)", "dir+\"functions.php\"; \"add\"; r; 2; 3.5", "5.5r"},
      {"longint(r)", "dir+\"functions.php\"; \"add\"; r; 2; 3.9", "5"},
      {"longint(r)", "dir+\"functions.php\"; \"add\"; r; -1; -2.7", "-3"},
      {"boolean(r)", "dir+\"functions.php\"; \"negate\"; r; True", "false"},
      {"boolean(r)", "dir+\"functions.php\"; \"negate\"; r; False", "true"},
      // A date travels as the instant of its local midnight and comes back as the same date.
      {"date(r)", "dir+\"functions.php\"; \"same\"; r; !2024-03-05!", "date 2024-3-5"},
      {"text(r)", "dir+\"functions.php\"; \"weekday\"; r; !2024-03-05!", "'Tuesday'"},
      {"text(r)", "dir+\"functions.php\"; \"same\"; r; ?25:00:00?", "'25:00:00'"},
      {"time(r)", "dir+\"functions.php\"; \"same\"; r; ?00:00:59?", "time 00:00:59"},
      {"longint(r)", "dir+\"functions.php\"; \"total\"; r; ->numbers", "6"},
      {"object(r)", "dir+\"functions.php\"; \"bump\"; r; New object(\"a\"; 1; \"tags\"; New collection(\"old\"))",
       "object {\"a\":2,\"tags\":[\"old\",\"new\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::string declare = c.declare.rfind("date", 0) == 0 ? "Declare date(r)\n$0:=Run PHP(" + c.call + ")\nt:=Value to text(Year of date(r))+\"-\"+Value to text(Month of date(r))+\"-\"+Value to text(Day of date(r))"
                          : c.declare.rfind("time", 0) == 0 ? "Declare time(r)\n$0:=Run PHP(" + c.call + ")\nt:=Value to text(r)"
                                                            : "Declare " + c.declare + "\n$0:=Run PHP(" + c.call + ")\nt:=r";
    EXPECT_EQ(Run("Make longint array(numbers; 3)\nnumbers{1}:=1\nnumbers{2}:=2\nnumbers{3}:=3\n" + declare), "true | none");
    std::string got = Var("t");
    if (c.expected.rfind("date ", 0) == 0) EXPECT_EQ(got, "'" + c.expected.substr(5) + "'");
    else if (c.expected.rfind("time ", 0) == 0) EXPECT_EQ(got, "'" + c.expected.substr(5) + "'");
    else EXPECT_EQ(got, c.expected);
  }
  // An array result fills an array receiver; an empty one empties it.
  EXPECT_EQ(Run("Make longint array(sq; 0)\n$0:=Run PHP(dir+\"functions.php\"; \"squares\"; sq; 3)\nn:=Array element count(sq)\nlast:=sq{3}"),
            "true | none");
  EXPECT_EQ(Var("n"), "3");
  EXPECT_EQ(Var("last"), "9");
  EXPECT_EQ(Run("Make text array(sq; 2)\n$0:=Run PHP(dir+\"functions.php\"; \"squares\"; sq; 0)\nn:=Array element count(sq)"),
            "true | none");
  EXPECT_EQ(Var("n"), "0");
}

TEST_F(PHPRun, ParametersAsTheySendAndThoseThatCannotBeSent) {
  // What the interpreter receives.
  EXPECT_EQ(Run("Make longint array(empty; 0)\nMake longint array(numbers; 2)\nnumbers{1}:=4\nnumbers{2}:=5\n"
                "$0:=Run PHP(\"\"; \"strlen\"; *; \"a\"; 1.5; True; ?25:00:00?; ->numbers; ->empty)"),
            "false | none");  // strlen takes one parameter: the interpreter says so
  EXPECT_EQ(SentParameters(), "[\"a\",1.5,true,\"25:00:00\",[4,5],[]]");
  // Who calls: the program's process id and the process number, apart.
  EXPECT_EQ(Context()->GetLastRequestVariables().at(VString(ENV_VAR_PROCESSNUM)).ToUTF8(),
            std::to_string(getpid()) + ":" + std::to_string(GetCurrentQ7Task() ? GetCurrentQ7Task()->GetNumber() : 0));
  EXPECT_FALSE(Context()->GetErrors().empty());
  // A BLOB, a picture: refused before anything is sent. (An array named without a pointer reaches
  // the command as its current element, as in every expression.)
  for (const char* value : {"b", "p"}) {
    SCOPED_TRACE(value);
    std::string result = Run(std::string("Make longint array(numbers; 1)\nDeclare BLOB(b)\nDeclare picture(p)\n"
                                         "$0:=Run PHP(\"\"; \"strlen\"; *; ") + value + ")");
    EXPECT_EQ(result.find("true"), std::string::npos) << result;
    EXPECT_EQ(SentParameters(), "(none)");
  }
}

TEST_F(PHPRun, ErrorsComeBackAsHeadersAndTheMoreResultsCommandReadsThem) {
  Script("fatal.php", "<?php echo 'before'; function strlen() {}");
  Script("fake.php", "<?php header('X-Q7-FunctionResult: not*base64'); echo 'x';");
  struct Case {
    std::string call, label, fragment;
  };
  const Case cases[] = {
      // A warning: the result is there, and so is the warning.
      {"dir+\"functions.php\"; \"shout\"; r; \"hi\"", "X-Q7PHP-Error-Message", "quiet please"},
      {"dir+\"fatal.php\"; \"\"; r", "X-Q7PHP-Error-Message", "Cannot redeclare"},
      {"\"\"; \"no_such_function\"; r", "X-Q7PHP-Error-Message", "'no_such_function' does not exist"},
      {"dir+\"fake.php\"; \"\"; r", "X-Q7PHP-Error-FunctionResult", "not Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Run("Declare text(r)\n$0:=Run PHP(" + c.call + ")\n"
                  "Make text array(labels; 0)\nMake text array(values; 0)\nGet more PHP results(*; labels; values)\n"
                  "i:=Find array element(labels; \"" + c.label + "\")\nmessage:=values{i}"),
              "false | none");
    EXPECT_NE(Var("message").find(c.fragment), std::string::npos) << Var("message");
  }
  EXPECT_EQ(Var("r"), "'x'");  // the output of the script with the bad header
  EXPECT_EQ(Run("Declare text(r)\nRun PHP(dir+\"functions.php\"; \"shout\"; r; \"hi\")\n$0:=r"), "'HI' | none");

  // A script that does not exist: the file error, with its path.
  std::string missing = Run("Declare text(r)\n$0:=Run PHP(dir+\"missing.php\"; \"\"; r)");
  EXPECT_NE(missing.find("| -43@M" + std::to_string(fMethods) + ":2"), std::string::npos) << missing;
  // Nothing to run.
  std::string nothing = Run("$0:=Run PHP(\"\"; \"\")");
  EXPECT_EQ(nothing.find("true"), std::string::npos) << nothing;
}

TEST_F(PHPRun, OptionsForOneRunAndForAll) {
  EXPECT_EQ(Run("Set PHP option(3; 0)\nDeclare longint(n)\nGet PHP option(3; n)\n$0:=n"), "30000 | none");
  EXPECT_EQ(Run("Set PHP option(3; 1234)\nSet PHP option(3; -5; *)\nDeclare longint(n)\nGet PHP option(3; n)\n$0:=n"), "30000 | none");
  EXPECT_EQ(Run("Set PHP option(1; \"user:secret\")\nDeclare text(t)\nGet PHP option(1; t)\n$0:=t"), "'user' | none");
  // The raw result: the header block stays in a text receiver, never in a longint one.
  EXPECT_EQ(Run("Set PHP option(2; True; *)\nDeclare text(t)\nRun PHP(dir+\"page.php\"; \"\"; t)\n$0:=Find in text(\"X-Test\"; t)>0"),
            "true | none");
  EXPECT_EQ(Run("Declare text(t)\nRun PHP(dir+\"page.php\"; \"\"; t)\n$0:=t"), "'body here' | none");  // used up
  EXPECT_EQ(Run("Set PHP option(2; True)\nDeclare longint(n)\nRun PHP(\"\"; \"strlen\"; n; \"four\")\n$0:=n"), "4 | none");
  EXPECT_EQ(Run("Declare boolean(b)\nGet PHP option(2; b)\n$0:=b"), "true | none");  // still persistent
  // A persistent value cancels a pending next-run value.
  EXPECT_EQ(Run("Set PHP option(2; False; *)\nSet PHP option(2; True)\nDeclare boolean(b)\nGet PHP option(2; b)\n$0:=b"),
            "true | none");
}

TEST_F(PHPRun, QuitRelaunchAndCountOfRunningScripts) {
  EXPECT_EQ(Run("Declare text(t)\nRun PHP(\"\"; \"count_of_running_scripts\"; t)\n$0:=t"), "'0' | none");
  EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"strlen\"; *; \"x\")"), "true | none");
  int pid = VPHPFastCGIHandler::Get().GetInterpreterPid();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"relaunch_q7_php\")"), "true | none");
    int relaunched = VPHPFastCGIHandler::Get().GetInterpreterPid();
    EXPECT_GT(relaunched, 0);
    EXPECT_NE(relaunched, pid);
    EXPECT_TRUE(IsGone(pid) || kill(pid, 0) != 0);
    pid = relaunched;
  }
  EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"quit_q7_php\")"), "true | none");
  EXPECT_EQ(VPHPFastCGIHandler::Get().GetInterpreterPid(), 0);
  EXPECT_EQ(VPHPFastCGIHandler::Get().GetPort(), 0);
  EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"strlen\"; *; \"x\")"), "true | none");  // started again
}

TEST_F(PHPRun, AKilledInterpreterIsStartedAgainAtTheNextCall) {
  EXPECT_EQ(Run("Declare longint(n)\nRun PHP(\"\"; \"strlen\"; n; \"abc\")\n$0:=n"), "3 | none");
  int pid = VPHPFastCGIHandler::Get().GetInterpreterPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(-pid, SIGKILL), 0);  // the whole interpreter: its children too
  WaitGone(pid);
  EXPECT_EQ(Run("Declare longint(n)\nRun PHP(\"\"; \"strlen\"; n; \"abcd\")\n$0:=n"), "4 | none");
  int second = VPHPFastCGIHandler::Get().GetInterpreterPid();
  EXPECT_NE(second, pid);
  ASSERT_GT(second, 0);  // never a kill of our own process group

  // Killed during a call: that call fails, the next one works.
  Script("slow.php", "<?php usleep(1500000); echo 'late';");
  std::thread killer([second] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(-second, SIGKILL);
  });
  std::string during = Run("Declare text(t)\n$0:=Run PHP(dir+\"slow.php\"; \"\"; t)");
  killer.join();
  EXPECT_EQ(during.find("true"), std::string::npos) << during;
  WaitGone(second);
  EXPECT_EQ(Run("Declare longint(n)\nRun PHP(\"\"; \"strlen\"; n; \"abcde\")\n$0:=n"), "5 | none");
}

TEST_F(PHPRun, ChildrenAreRecycledAfterTheMaximumRequestsWithABoundedDrain) {
  VPHPFastCGIHandler& handler = VPHPFastCGIHandler::Get();
  handler.SetForcedSetting(kPHPSetting_MaxRequests, 100);
  // More runs than a child serves: the interpreter recycles its children, every run succeeds.
  EXPECT_EQ(Run("$0:=0\nFor ($i;1;130)\nIf (Run PHP(\"\"; \"strlen\"; *; \"x\"))\n$0:=$0+1\nEnd if\nEnd for"), "130r | none");
  EXPECT_EQ(handler.GetMaxRequests(), 100);
  // The count started at 1 with the clean probe, 101 is the first threshold; at 130 runs the drain
  // of the 101st request ran: its probes, then one more. The probes stop at the first that meets a
  // child on its way out (whether one does is the children's timing) and at children + 1 = 3; each
  // answered probe counts as a request.
  const int32_t probes = handler.GetLastDrainProbes();
  EXPECT_GE(probes, 1);
  EXPECT_LE(probes, 3);
  const auto answered = handler.GetRequestCount() - (1 + 130 + 1);
  if (probes < 3)
    EXPECT_EQ(answered, probes - 1) << "only a failed probe ends the drain early";
  else
    EXPECT_TRUE(answered == 2 || answered == 3) << answered;
  EXPECT_EQ(handler.GetRelaunchThreshold(), 101 + 101);
}

TEST_F(PHPRun, SettingsAreClampedAndIniOverridesPassed) {
  VPHPFastCGIHandler& handler = VPHPFastCGIHandler::Get();
  handler.SetForcedSetting(kPHPSetting_Children, 0);  // not forced: the database's settings count
  struct Case {
    int children, maxRequests, port;
    int expectedChildren, expectedMax, expectedPort;
  };
  const Case cases[] = {{0, 50, 0, 1, 100, 8002}, {150, 5000, 8010, 100, 2000, 8010}};
  for (const Case& c : cases) {
    kelp::VValueBag* php = SettingsElement(fDatabase->GetSettings(), "php", true);
    php->SetAttribute(VString("children_count"), kelp::sLONG(c.children));
    php->SetAttribute(VString("max_requests"), kelp::sLONG(c.maxRequests));
    php->SetAttribute(VString("port_number"), kelp::sLONG(c.port));
    VCallScriptPHP::QuitQ7HandledFastCGI(true, false);
    ASSERT_TRUE(handler.Start(fDatabase.Get()));
    EXPECT_EQ(handler.GetChildren(), c.expectedChildren);
    EXPECT_EQ(handler.GetMaxRequests(), c.expectedMax);
    EXPECT_EQ(handler.GetPort(), c.expectedPort);
    EXPECT_TRUE(handler.Start(fDatabase.Get()));  // running: nothing changes
  }
  VCallScriptPHP::QuitQ7HandledFastCGI(true, false);
  SettingsElement(fDatabase->GetSettings(), "php", true)->SetAttribute(VString("children_count"), kelp::sLONG(2));

  // Overrides set by the method: each after its own "-d", the empty piece dropped; the helper last.
  EXPECT_EQ(Run("Set outside program variable(\"_Q7_PHP_FORCE_INI_VALUES\"; \"memory_limit=64M\"+Character from code(13)+Character from code(13)+\" max_input_vars=77 \")\n"
                "Declare text(t)\nRun PHP(\"\"; \"ini_get\"; t; \"max_input_vars\")\n$0:=t"),
            "'77' | none");
  std::vector<VString> arguments = handler.GetLastArguments();
  std::vector<std::string> texts;
  for (const VString& argument : arguments) texts.push_back(argument.ToUTF8());
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts[0], "-c");
  EXPECT_EQ(texts[1], (fBaseFolder / "Resources" / "php.ini").string());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 2, texts.begin() + 6),
            (std::vector<std::string>{"-d", "memory_limit=64M", "-d", "max_input_vars=77"}));
  EXPECT_EQ(texts[7].rfind("auto_prepend_file=", 0), 0u);
  EXPECT_EQ(texts[8], "-b");
  // The environment table is emptied by the run.
  EXPECT_EQ(fHarness->GetContext()->GetEnvironmentVariables()->Count(), 0u);
}

TEST_F(PHPRun, TheHelperRefusesRequestsWithoutTheSecret) {
  EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"strlen\"; *; \"x\")"), "true | none");
  fs::path marker = fBaseFolder / "marker.txt";
  Script("writer.php", "<?php file_put_contents('" + marker.string() + "', 'ran');");
  std::string script = (fBaseFolder / "scripts" / "writer.php").string();
  for (const char* secret : {"", "0123456789abcdef0123456789abcdef"}) {
    SCOPED_TRACE(secret);
    auto client = VRefPtr<VFastCGI>::Adopt(new VFastCGI());
    client->SetServerAddress(VPHPFastCGIHandler::Get().GetInterpreterAddress());
    client->SetServerPort(VPHPFastCGIHandler::Get().GetPort());
    client->SetSecret(VString(secret));
    client->BeginRequest(VFastCGI::NewUniqueID(), 1);
    client->AddEnvironmentVariables({{VString("SCRIPT_FILENAME"), VString(script)},
                                     {VString("PATH_TRANSLATED"), VString(script)},
                                     {VString("REDIRECT_STATUS"), VString("200")},
                                     {VString(ENV_VAR_SCRIPTPATH), VString(script)}});
    std::string out, err;
    kelp::sLONG application = 0, protocol = 0;
    kelp::StErrorContextInstaller quiet(false);
    ASSERT_EQ(client->SendRequest(&out, &err, &application, &protocol), kelp::VE_OK);
    EXPECT_NE(out.find("Status: 403"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Q7PHP-Error-Message: The request was refused"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(marker));
  }
  // The program's own request runs the script.
  EXPECT_EQ(Run("$0:=Run PHP(dir+\"writer.php\"; \"\")"), "true | none");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(PHPRun, AnInterpreterThatCannotStartIsAnErrorAndNothingRuns) {
  fs::path broken = fResources / "php" / "Mac" / kPHPInterpreterName;
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  fs::permissions(broken, fs::perms::owner_all);
  std::string result = Run("$0:=Run PHP(\"\"; \"strlen\"; *; \"x\")");
  EXPECT_EQ(result.find("true"), std::string::npos) << result;
  EXPECT_EQ(result.find("| none"), std::string::npos) << result;  // the start failure is told
  EXPECT_EQ(VPHPFastCGIHandler::Get().GetInterpreterPid(), 0);
  fs::remove(broken);
  EXPECT_EQ(Run("$0:=Run PHP(\"\"; \"strlen\"; *; \"x\")"), "true | none");
}

}  // namespace
