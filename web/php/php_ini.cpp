// The maintenance of the database's php.ini.
#include "web/php/php_ini.h"

#include <fstream>
#include <system_error>

#include "platform/basalt/vfile.h"

namespace {

constexpr char kDirective[] = "auto_prepend_file";

// Lowers only ASCII letters and keeps the length, so a byte offset found in the lowered copy is
// also the offset of the same bytes in the original text.
std::string LowerASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Replaces every occurrence of what (ASCII case ignored) by with.
std::string ReplaceAllNoCase(const std::string& text, const std::string& what, const std::string& with) {
  // Searches lowered copies but copies from the original, so text outside a match keeps its own
  // case while matching ignores it.
  std::string lower = LowerASCII(text), needle = LowerASCII(what), out;
  size_t from = 0;
  // The search resumes after each match, and the replacement is never searched again. Replacing
  // "auto_prepend_file" by ";auto_prepend_file" therefore cannot match its own output.
  for (size_t at; (at = lower.find(needle, from)) != std::string::npos; from = at + needle.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Truncates any existing file. The result is false when the open, the write or the flush failed.
bool WriteWhole(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  out.flush();
  return bool(out);
}

}  // namespace

std::string PHPiniPrependLine(const std::string& helperPosixPath) {
  return std::string(kDirective) + " = \"" + helperPosixPath + "\"";
}

bool PHPiniHasPrependLine(const std::string& text, const std::string& line) {
  std::string lower = LowerASCII(text), needle = LowerASCII(line);
  size_t at = lower.find(needle);
  // Only the first find counts, and never one at the very first character.
  if (at == std::string::npos || at == 0) return false;
  // Walks back from the match over spaces and tabs only. For "[PHP]\n  \tauto_prepend_file…" it
  // passes the tab and the two spaces, reaches '\n' and counts the line; a ';' stops it with
  // false.
  for (size_t i = at; i-- > 0;) {
    char c = text[i];
    if (c == '\r' || c == '\n') return true;
    if (c != ' ' && c != '\t') return false;
  }
  return false;
}

std::string PHPiniWithPrependLine(const std::string& text, const std::string& line) {
  // Every directive, commented or not, first gains one ";" and the lowercase spelling. The passes
  // below then collapse runs of two to four. For example ";;;Auto_Prepend_File" becomes
  // ";;;;auto_prepend_file" and then ";auto_prepend_file".
  std::string out = ReplaceAllNoCase(text, kDirective, std::string(";") + kDirective);
  for (const char* semicolons : {";;;;", ";;;", ";;"})
    out = ReplaceAllNoCase(out, std::string(semicolons) + kDirective, std::string(";") + kDirective);
  // The line gets a CR before and after it, so it always starts after a line break and
  // PHPiniHasPrependLine finds it on the next update.
  return out + "\r" + line + "\r";
}

bool UpdatePHPini(const std::filesystem::path& databaseIni, const std::filesystem::path& templateIni,
                  const std::string& helperPosixPath) {
  std::error_code error;
  // The template is copied only when the database file is missing. The error_code overloads report
  // problems through error and do not throw.
  if (!std::filesystem::exists(databaseIni, error) && std::filesystem::is_regular_file(templateIni, error)) {
    std::string copy;
    if (!kelp::ReadWholeFile(templateIni.string(), copy) || !WriteWhole(databaseIni, copy)) return false;
  }
  // With neither the file nor a template nothing is made, and that still counts as success.
  if (!std::filesystem::is_regular_file(databaseIni, error)) return true;
  std::string text;
  if (!kelp::ReadWholeFile(databaseIni.string(), text)) return false;
  std::string line = PHPiniPrependLine(helperPosixPath);
  // When the line is already present the file is not rewritten at all.
  if (PHPiniHasPrependLine(text, line)) return true;
  return WriteWhole(databaseIni, PHPiniWithPrependLine(text, line));
}
