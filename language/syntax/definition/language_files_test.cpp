// Checks the language definition files that the project supplies (the command prototypes file and
// the string groups of themes, command names and keywords) against what the loader requires of them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basalt/vstring.h"

namespace {

// The highest command number: the last private command lies one past the bound table.
constexpr int kLastCommand = 1564;

// Numbers from 1 to 1563 that neither the command table nor a private command uses.
constexpr const char* kUnboundNumbers =
    "64, 69, 92, 115, 123-139, 141-142, 170-171, 173, 183, 196, 211, 216-217, 272, 296, 309, 318, 337, 374, "
    "406-407, 409-410, 414-421, 427, 429, 451, 455, 495-496, 501, 503, 505, 507, 509, 512, 514, 516, 518, "
    "568-599, 637, 662, 696, 714-715, 736-737, 739-744, 800-802, 828, 838-840, 845-846, 848, 882-886, "
    "930-932, 935-936, 941, 943-945, 968, 974, 997-998, 1057, 1062-1063, 1275-1276, 1336, 1353-1354, 1356, "
    "1410, 1414, 1438, 1441, 1443-1444, 1448-1455, 1461-1465, 1470, 1479-1480, 1482, 1489, 1491, 1506-1508, "
    "1510-1515, 1538-1546, 1549-1553, 1558-1561";

// The private commands and the names their built-in prototypes give them.
const std::map<int, std::string> kPrivateCommands = {
    {1119, "_Q7_Get memory leaks"}, {1120, "_Q7_CHECK MEMORY LEAKS"}, {1338, "_Q7_Dump menu bar"},
    {1339, "_Q7_Check PropertyList"}, {1349, "_Q7_PDFTOPNG"}, {1351, "_Q7_WRITE DEBUG"},
    {1357, "_Q7_Dump LBColumn Display"}, {1359, "_Q7_Focus_app"}, {1360, "_Q7_WAIT FOR EXTERNAL PROCESS"},
    {1361, "_Q7 CREATE TABLE FORM"}, {1364, "_Q7_SET TABLE FORM CREATION PREF"}, {1366, "_Q7 Call focus"},
    {1367, "_Q7_INIT_PRINTING"}, {1368, "_Q7_DEINIT_PRINTING"}, {1369, "_Q7_PRINTERS LIST"},
    {1370, "_Q7_PAPER LIST"}, {1371, "_Q7_PRINT OPTIONS VALUES"}, {1372, "_Q7_Get current printer"},
    {1373, "_Q7_SET CURRENT PRINTER"}, {1374, "_Q7_SET PRINT OPTION"}, {1375, "_Q7_GET PRINT OPTION"},
    {1376, "_Q7_PRINT SETTINGS"}, {1377, "_Q7_Is Postscript Printer"}, {1378, "_Q7_GET PRINTABLE AREA"},
    {1379, "_Q7_TEST PRINT FORM"}, {1380, "_Q7 WRITE Get pages metrics"}, {1381, "_Q7 GET USER UI LANGUAGES"},
    {1382, "_Q7_SET PRINT PREVIEW"}, {1383, "_Q7_Is in print preview"}, {1384, "_Q7_TEST PRINT"},
    {1388, "_Q7 XPS COMPARE"}, {1393, "_Q7 WRITE WINDOW TO PAGE COORDS"}, {1394, "_Q7 IS FONT DIRECTWRITE"},
    {1396, "WEB GET PROCESSES LIST"}, {1398, "Test Cache"}, {1403, "_Q7 Get Connection Infos"},
    {1404, "_Q7 Compile"}, {1405, "_Q7 PS COMPARE"}, {1420, "_Q7 WRITE Compare page metrics"},
    {1421, "_Q7 Set External Settings"}, {1423, "_Q7 KELP_TRACE"}, {1435, "_Q7 USE VIRTUAL PRINTER"},
    {1436, "Strata Objects"}, {1460, "_Q7_GET_METHOD_TOKENS"}, {1467, "_Q7_TOKENIZE"},
    {1481, "_Q7 Count VMenuBar"}, {1483, "_Q7_FORCE_DISABLE_TOKENS"}, {1484, "_Q7 SET DATASOURCE VALUE"},
    {1485, "_Q7 Get datasource value"}, {1486, "_Q7 Generate JSON Menu"}, {1487, "_Q7 Get datasource stamp"},
    {1490, "_Q7_SYNTAX_PARSE_STRING"}, {1492, "_Q7_SYNTAX_PREPROCESS_STRING"}, {1493, "_Q7_SYNTAX_PARSE_ALL"},
    {1494, "_Q7_SYNTAX_PARSE_METHOD"}, {1496, "_Q7_OB_GET"}, {1497, "_Q7_OB_SET"}, {1498, "_Q7_OB_CALL"},
    {1499, "_Q7_SYNTAX_PREPROCESS_METHOD"}, {1500, "_Q7_OB_CALL_NO_RETURN"}, {1505, "_Q7 ENABLE SDI"},
    {1520, "_Q7 THROW ERROR"}, {1521, "_Q7 TB Get error state"}, {1522, "_Q7 Export explorer groups"},
    {1523, "_Q7 IMPORT EXPLORER GROUPS"}, {1524, "_Q7 With feature"}, {1529, "_Q7_USE"}, {1530, "_Q7_END_USE"},
    {1532, "_Q7_SYNTAX_EXTENDED_PARSE"}, {1535, "_Q7 Get Database Settings as XML"},
    {1555, "_Q7 GENERATE DHPARAMS"}, {1556, "_Q7 VERIFY DHPARAMS"}, {1557, "_Q7 OBJECT Get description"},
    {1564, "Get Shared ID"},
};

// The English keywords, by slot.
const std::vector<std::string> kKeywords = {"If",  "Else",   "End if", "While",    "End while",    "Case of",
                                            ":",   "End case", "For",  "End for",  "Repeat",       "Until",
                                            "For each", "End for each", "Use", "End Use"};

// Resource paths are read relative to Q7_SOURCE_DIR when it is set and not empty; otherwise
// relative to three folders above the working folder.
std::string RepositoryRoot() {
  const char* root = std::getenv("Q7_SOURCE_DIR");
  return (root && *root) ? root : "../../..";  // the tests run in their source folder
}

// Opened in binary so CR and LF bytes reach the line splitting untouched; a file that cannot be
// opened reads as an empty string, which the size assertions of the tests then report.
std::string ReadFile(const std::string& relative) {
  std::ifstream in(RepositoryRoot() + "/" + relative, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every byte up to 0x20 counts as blank, tabs and control characters included; the cast keeps
// UTF-8 bytes above 0x7F from reading as negative and so as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Only spaces are trimmed, as the loader trims only spaces; a tab at either end stays part of the
// line.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}

// The prototype lines as the loader sees them: every line end made a CR, split at CR with empty
// lines kept, spaces trimmed at both ends.
std::vector<std::string> SyntaxLines() {
  std::string text = ReadFile("resources/gram.q7syntax");
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one line end; a lone CR or LF each ends a line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(Trim(line));
      line.clear();
    } else {
      line += c;
    }
  }
  // The text after the last line end is always a line, so a file ending in a line end gives a
  // final empty line, as the loader's split does; an empty file gives none.
  if (!text.empty()) lines.push_back(Trim(line));
  return lines;
}

// The name a prototype line gives its command, read as the prototype compiler reads it.
std::string CommandName(std::string line) {
  if (line.empty()) return "";
  // The name ends at a // comment, then at the first ':', and trailing blanks go: 'Foo <== Bar: 5'
  // becomes 'Foo <== Bar', and the arrow check below then gives 'Bar'.
  line = line.substr(0, line.find("//"));
  line = line.substr(0, line.find(':'));
  while (!line.empty() && IsBlank(line.back())) line.pop_back();
  size_t start = 0;
  size_t pos = line.find('<');
  if (pos != std::string::npos) {
    size_t p = pos + 1;
    int equals = 0;
    // Blanks and up to two '=' are skipped after the '<'; only when both '=' are found does the
    // name start after them, so 'a <= b' keeps the whole line as its name.
    while (p < line.size() && equals < 2) {
      if (IsBlank(line[p])) {
        ++p;
      } else if (line[p] == '=') {
        ++equals;
        ++p;
      } else {
        break;
      }
    }
    if (equals == 2) start = p;
  }
  while (start < line.size() && IsBlank(line[start])) ++start;
  return line.substr(start);
}

// The theme number of a prototype line (digits after the first ':', blanks between them skipped);
// -1 when none follows.
int ThemeNumber(const std::string& line) {
  size_t pos = line.find(':');
  if (pos == std::string::npos) return -1;
  int value = -1;
  // Blanks between digits are skipped, so ': 1 2' reads 12; the first other character ends the
  // number, so ': 7 // x' reads 7.
  for (++pos; pos < line.size(); ++pos) {
    if (IsBlank(line[pos])) continue;
    if (!std::isdigit(static_cast<unsigned char>(line[pos]))) break;
    value = (value < 0 ? 0 : value * 10) + (line[pos] - '0');
  }
  return value;
}

std::string Folded(std::string s) {
  // Folding is per byte with std::tolower, so names and keywords compare without regard to the
  // case of single-byte letters.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::set<int> UnboundNumbers() {
  std::set<int> numbers;
  std::stringstream in(kUnboundNumbers);
  std::string item;
  while (std::getline(in, item, ',')) {
    int first = 0, last = 0;
    // An item of the form ' a-b' inserts a through b inclusive, so ' 123-139' adds 17 numbers; any
    // other item is one number, its leading space skipped by atoi.
    if (std::sscanf(item.c_str(), " %d-%d", &first, &last) == 2) {
      for (int n = first; n <= last; ++n) numbers.insert(n);
    } else {
      numbers.insert(std::atoi(item.c_str()));
    }
  }
  return numbers;
}

std::string XMLUnescape(std::string s) {
  const std::pair<const char*, char> entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
                                                   {"&apos;", '\''}, {"&amp;", '&'}};
  for (const auto& [entity, c] : entities) {
    // &amp; comes last so '&amp;lt;' ends as '&lt;' and is not unescaped twice; each search
    // resumes past the character just written.
    for (size_t p = s.find(entity); p != std::string::npos; p = s.find(entity, p + 1)) {
      s.replace(p, std::string(entity).size(), 1, c);
    }
  }
  return s;
}

// The units of a numbered string group of the English localization, index -> text. The units must
// carry the id "G.I" that goes with their index.
std::map<int, std::string> StringGroup(int group) {
  std::string xml = ReadFile("resources/en.lproj/language.xlf");
  std::map<int, std::string> units;
  // The group is found by its id and restype and its body runs to the next </group>; a missing
  // group gives an empty map, which the callers' size checks report.
  std::string open = "<group id=\"" + std::to_string(group) + "\" restype=\"x-STR#\"";
  size_t begin = xml.find(open);
  if (begin == std::string::npos) return units;
  size_t end = xml.find("</group>", begin);
  std::string body = xml.substr(begin, end - begin);
  for (size_t p = body.find("<trans-unit"); p != std::string::npos; p = body.find("<trans-unit", p + 1)) {
    int g = 0, index = 0, resname = 0;
    // The id must be 'group.index' and resname must repeat the index, in that attribute order, or
    // the unit fails the test and is skipped.
    if (std::sscanf(body.c_str() + p, "<trans-unit id=\"%d.%d\" resname=\"%d\"", &g, &index, &resname) != 3) {
      ADD_FAILURE() << "unreadable unit in group " << group << ": " << body.substr(p, 60);
      continue;
    }
    EXPECT_EQ(g, group);
    EXPECT_EQ(index, resname);
    // The text is what lies between <source> and </source> (8 is the opening tag's length),
    // unescaped; an index seen twice fails the test.
    size_t s = body.find("<source>", p) + 8;
    size_t e = body.find("</source>", s);
    EXPECT_TRUE(units.emplace(index, XMLUnescape(body.substr(s, e - s))).second) << "duplicate index " << index;
  }
  return units;
}

TEST(LanguageFiles, OneLinePerCommandAndBlankLinesExactlyForUnboundNumbers) {
  std::vector<std::string> lines = SyntaxLines();
  // Line n of the file is command n, so the file must hold exactly one line per number up to the
  // highest.
  ASSERT_EQ(lines.size(), size_t(kLastCommand));
  std::set<int> unbound = UnboundNumbers();
  // The count guards the range list itself: a typo in kUnboundNumbers changes it.
  ASSERT_EQ(unbound.size(), 198u);
  for (int n = 1; n <= kLastCommand; ++n) {
    const std::string& line = lines[n - 1];
    // A line is blank exactly when its number is unbound: a blank line for a used number, or text
    // on an unbound one, fails.
    EXPECT_EQ(line.empty(), unbound.count(n) == 1) << "command " << n << ": \"" << line << "\"";
    if (!line.empty()) {
      EXPECT_FALSE(CommandName(line).empty()) << "command " << n << " has no name";
    }
  }
}

TEST(LanguageFiles, PrivateCommandLinesCarryTheBuiltInNames) {
  std::vector<std::string> lines = SyntaxLines();
  ASSERT_EQ(lines.size(), size_t(kLastCommand));
  // The file's line for each private command must give the same name as the built-in prototype
  // listed above.
  for (const auto& [number, name] : kPrivateCommands) EXPECT_EQ(CommandName(lines[number - 1]), name);
}

TEST(LanguageFiles, PublicNamesAreUniqueAndOfferedInAThemeAndClashWithNothing) {
  std::vector<std::string> lines = SyntaxLines();
  ASSERT_EQ(lines.size(), size_t(kLastCommand));
  // Group 4 is the theme list the loader reads, so a theme number must fall within 1 to its size.
  size_t themeCount = StringGroup(4).size();
  std::set<std::string> reserved;
  for (const auto& [number, name] : kPrivateCommands) reserved.insert(Folded(name));
  for (const std::string& keyword : kKeywords) reserved.insert(Folded(keyword));
  std::map<std::string, int> seen;
  for (int n = 1; n <= kLastCommand; ++n) {
    // Public commands only: private names are expected to match the reserved list, which is built
    // from them.
    if (lines[n - 1].empty() || kPrivateCommands.count(n)) continue;
    std::string name = CommandName(lines[n - 1]);
    // A name beginning with '_' or '@', or a theme outside the theme list, would hide the command
    // from completion and from the theme lists.
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0]))) << "command " << n << ": " << name;
    int theme = ThemeNumber(lines[n - 1]);
    EXPECT_TRUE(theme >= 1 && size_t(theme) <= themeCount) << "command " << n << " has theme " << theme;
    // Folding makes a public name that differs from a private name or keyword only by case still a
    // clash.
    EXPECT_EQ(reserved.count(Folded(name)), 0u) << "command " << n << ": " << name;
    auto [it, inserted] = seen.emplace(Folded(name), n);
    EXPECT_TRUE(inserted) << "commands " << it->second << " and " << n << " are both named " << name;
  }
}

TEST(LanguageFiles, EveryLineFitsThePrototypeCompilersByteString) {
  std::vector<std::string> lines = SyntaxLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    kelp::VString text;
    // Each line must be UTF-8, convert to MacRoman and take at most 255 bytes in that form, the
    // limit this test holds the prototype compiler's byte string to.
    ASSERT_TRUE(text.FromUTF8(lines[i])) << "command " << i + 1 << " is not UTF-8";
    std::string roman;
    EXPECT_TRUE(text.ToBytes(roman, kelp::CharSet::MacRoman)) << "command " << i + 1 << ": " << lines[i];
    EXPECT_LE(roman.size(), 255u) << "command " << i + 1;
  }
}

TEST(LanguageFiles, StringGroupsMatchTheCommandsThemesAndKeywords) {
  std::vector<std::string> lines = SyntaxLines();
  std::map<int, std::string> names = StringGroup(8);
  // Group 8 must hold a unit for every number, unbound ones included, each equal to its line's
  // name: empty for a blank line.
  ASSERT_EQ(names.size(), size_t(kLastCommand));
  for (int n = 1; n <= kLastCommand; ++n) EXPECT_EQ(names[n], CommandName(lines[n - 1])) << "command " << n;

  std::map<int, std::string> themes = StringGroup(4);
  ASSERT_FALSE(themes.empty());
  std::set<std::string> themeNames;
  // Theme indexes must run from 1 without a gap, each name non-empty and distinct under folding,
  // and none may be the label the loader adds for commands without a theme.
  for (size_t i = 1; i <= themes.size(); ++i) {
    ASSERT_EQ(themes.count(int(i)), 1u) << "theme " << i << " is missing";
    EXPECT_FALSE(themes[int(i)].empty());
    EXPECT_NE(themes[int(i)], "!! COMMANDS WITH NO THEME !!");
    EXPECT_TRUE(themeNames.insert(Folded(themes[int(i)])).second) << "two themes named " << themes[int(i)];
  }

  std::map<int, std::string> keywords = StringGroup(34);
  ASSERT_EQ(keywords.size(), kKeywords.size());
  // Slot k of the keyword list is unit k + 1 of group 34, the index the loader localizes it by.
  for (size_t slot = 0; slot < kKeywords.size(); ++slot) EXPECT_EQ(keywords[int(slot) + 1], kKeywords[slot]);
}

}  // namespace
