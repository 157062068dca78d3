// The maintenance of the database's php.ini: the line that makes the interpreter run the helper
// script before every script ("auto_prepend_file"), added once, every other such line commented out.
#pragma once

#include <filesystem>
#include <string>

// The line that prepends the helper script: auto_prepend_file = "<path>".
std::string PHPiniPrependLine(const std::string& helperPosixPath);
// Whether text (UTF-8) holds line (ASCII case ignored) at the start of a line after spaces or tabs
// only. A line at the text's very first character does not count.
bool PHPiniHasPrependLine(const std::string& text, const std::string& line);
// text with every "auto_prepend_file" commented out (one ";" whatever was there) and CR, line, CR
// appended.
std::string PHPiniWithPrependLine(const std::string& text, const std::string& line);
// The maintenance of databaseIni: a copy of templateIni when it is missing and the template exists;
// then, when it exists without the prepend line of helperPosixPath, the line added. False when a
// file could not be read or written.
bool UpdatePHPini(const std::filesystem::path& databaseIni, const std::filesystem::path& templateIni,
                  const std::string& helperPosixPath);
