// The php.ini maintenance: a missing file copied from the template, a file without the prepend line
// given it (every other prepend commented out once), a file that has it left alone.
#include "web/php/php_ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const std::string kHelper = "/opt/q7/php/_Q7_Execute_PHP.php";
const std::string kLine = "auto_prepend_file = \"/opt/q7/php/_Q7_Execute_PHP.php\"";

TEST(PHPini, ThePrependLineCountsOnlyAtTheStartOfALine) {
  struct Case {
    std::string text;
    bool present;
  };
  const Case cases[] = {
      {"[PHP]\r" + kLine + "\r", true},
      {"[PHP]\n  \t" + kLine, true},
      {"[PHP]\rAUTO_PREPEND_FILE = \"/opt/q7/php/_Q7_Execute_PHP.php\"", true},  // case ignored
      {kLine + "\r", false},                                                       // the very first character
      {"[PHP]\r;" + kLine, false},                                                 // commented out
      {"[PHP]\rauto_prepend_file = \"/elsewhere.php\"", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PHPiniHasPrependLine(c.text, kLine), c.present) << c.text;
}

TEST(PHPini, OtherPrependsAreCommentedOutOnceAndTheLineAppended) {
  EXPECT_EQ(PHPiniWithPrependLine("a=1\rauto_prepend_file = x\r;;;Auto_Prepend_File = y\r", kLine),
            "a=1\r;auto_prepend_file = x\r;auto_prepend_file = y\r\r" + kLine + "\r");
  EXPECT_EQ(PHPiniWithPrependLine(kLine + "\r", kLine), ";" + kLine + "\r\r" + kLine + "\r");
}

class PHPiniFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = std::filesystem::temp_directory_path() / ("q7-php-ini-" + std::to_string(getpid()));
    std::filesystem::create_directories(fFolder);
  }
  void TearDown() override { std::filesystem::remove_all(fFolder); }
  void Write(const char* name, const std::string& text) { std::ofstream(fFolder / name, std::ios::binary) << text; }
  std::string Read(const char* name) {
    std::ifstream in(fFolder / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::filesystem::path fFolder;
};

TEST_F(PHPiniFiles, MissingPresentWithoutTheLineAndPresentWithIt) {
  // Missing, no template: nothing is made.
  EXPECT_TRUE(UpdatePHPini(fFolder / "php.ini", fFolder / "template.ini", kHelper));
  EXPECT_FALSE(std::filesystem::exists(fFolder / "php.ini"));
  // Missing, with a template: its copy, given the line.
  Write("template.ini", "[PHP]\rmemory_limit = 64M\r");
  EXPECT_TRUE(UpdatePHPini(fFolder / "php.ini", fFolder / "template.ini", kHelper));
  EXPECT_EQ(Read("php.ini"), "[PHP]\rmemory_limit = 64M\r\r" + kLine + "\r");
  EXPECT_EQ(Read("template.ini"), "[PHP]\rmemory_limit = 64M\r");
  // Present with the line: left as it is.
  EXPECT_TRUE(UpdatePHPini(fFolder / "php.ini", fFolder / "template.ini", kHelper));
  EXPECT_EQ(Read("php.ini"), "[PHP]\rmemory_limit = 64M\r\r" + kLine + "\r");
  // Present without it (another prepend): that one commented out, the line added.
  Write("php.ini", "[PHP]\nauto_prepend_file = \"/tmp/other.php\"\n");
  EXPECT_TRUE(UpdatePHPini(fFolder / "php.ini", fFolder / "template.ini", kHelper));
  EXPECT_EQ(Read("php.ini"), "[PHP]\n;auto_prepend_file = \"/tmp/other.php\"\n\r" + kLine + "\r");
}

}  // namespace
