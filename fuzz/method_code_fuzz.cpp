// Fuzzes method code given as text: any text (an attributes line, then code lines with any line
// endings) written with Set method code to a project method, the On Startup method or a table's
// trigger, then read back with Get method code. Nothing may crash; what Get method code renders is
// accepted again by Set method code and renders the same.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/shell/application_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

std::string sFolder;
VQ7Database_application_impl* sDatabase = nullptr;
VLanguageHarness* sHarness = nullptr;

const char* const kPaths[] = {"Fuzzed", "[databaseMethod]/onStartup", "[trigger]/Things"};

ChampVar Text(const kelp::VString& text) {
  ChampVar cell = test_cells::Empty();
  VStringToCV(text, cell);
  return cell;
}

// Set method code(path; text): true when it raised no error.
bool Put(const char* path, const kelp::VString& text) {
  std::vector<ChampVar> parameters = {Text(kelp::VString(path)), Text(text)};
  sHarness->Run("Put", parameters);
  for (ChampVar& parameter : parameters) effcv(parameter);
  return sHarness->ErrorsText() == "none";
}

// Get method code(path) as the harness describes the text.
std::string Get(const char* path) {
  std::vector<ChampVar> parameters = {Text(kelp::VString(path))};
  sHarness->Run("Get", parameters);
  for (ChampVar& parameter : parameters) effcv(parameter);
  return sHarness->Result();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!VLanguageHarness::LoadLanguage()) return 0;
  char pattern[] = "/tmp/q7_method_code_fuzz_XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  sFolder = pattern;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(sFolder, ec);
  });
  database_builder::Description description;
  description.tables = {{"Things", {{"Name", kStrataField_String, 40}, {"Count", kStrataField_Long}}}};
  description.projectMethods = {{"Helper", "$0:=1"}};
  std::string problem;
  kelp::VFilePath structure = database_builder::BuildTestDatabase(description, sFolder, "Fuzz", &problem);
  if (structure.IsEmpty()) return 0;
  sDatabase = database_builder::OpenTestDatabase(structure, &problem);
  if (!sDatabase) return 0;
  VQ7Database::SetApplicationDatabase(sDatabase);
  sHarness = new VLanguageHarness(sDatabase);
  // The text comes back as it was read, in a variable of the method: "$0" would describe it.
  if (!sHarness->AddMethods("=== Get\n$0:=\"\"\nGet method code($1; $0)\n=== Put\nSet method code($1; $2)\n"))
    sHarness = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!sHarness || size == 0 || size > 4096) return 0;
  kelp::StErrorContextInstaller errors(false);
  const char* path = kPaths[data[0] % 3];
  kelp::VString text;
  text.FromUTF8(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  Put(path, text);
  const std::string first = Get(path);
  if (first.size() < 2 || first.front() != '\'' || first.back() != '\'') return 0;
  // What was rendered is written back and renders the same.
  kelp::VString rendered;
  rendered.FromUTF8(std::string_view(first).substr(1, first.size() - 2));
  if (!Put(path, rendered)) {
    std::fprintf(stderr, "the rendered code was refused: %s\n%s\n", sHarness->ErrorsText().c_str(), first.c_str());
    std::abort();
  }
  const std::string second = Get(path);
  if (second != first) {
    std::fprintf(stderr, "the code renders otherwise once written back:\n%s\n%s\n", first.c_str(), second.c_str());
    std::abort();
  }
  return 0;
}
