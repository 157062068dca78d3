// Smart constants: which values make sense for a given parameter of a given command (the constants
// of a group, or the database's table names), read from a "smart constants.xml" file so that the
// code editor can offer them while a method is typed.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
struct VXMLElement;
}  // namespace kelp
class VQ7Database;

// What one parameter offers. Copyable.
class VMapConstantContent : public kelp::VObject {
 public:
  VMapConstantContent() = default;
  VMapConstantContent(const VMapConstantContent&) = default;
  VMapConstantContent& operator=(const VMapConstantContent&) = default;

  void SetTableList(bool on) { fTableList = on; }
  bool IsTableList() const { return fTableList; }
  void SetTheme(int32_t theme) { fTheme = theme; }
  int32_t GetTheme() const { return fTheme; }
  void AddEntry(int32_t theme, int32_t constant) { fEntries.emplace_back(theme, constant); }
  const std::vector<std::pair<int32_t, int32_t>>& GetEntries() const { return fEntries; }

  // Replaces output with the choices, sorted, each followed by "|": the bracketed names of the
  // database's tables (in the trash left out) for a table list, else the names of the entries. A
  // content without entries but with a theme first takes every constant of that group as its
  // entries, once (not guarded: never from two threads at once). database null: the application's.
  void GetConstants(VQ7Database* database, kelp::VString& output);

 private:
  bool fTableList = false;                            // the values are the database's table names
  int32_t fTheme = 0;                                 // group offered whole while no entry is listed
  std::vector<std::pair<int32_t, int32_t>> fEntries;  // (group, constant), in file order
};

// The key of one parameter description. Each part keeps its whole value, so that an out-of-range
// position or previous constant never reads as another parameter's; the command keeps its low 16
// bits (a plug-in's file numbers its commands by their index inside the plug-in).
struct VSmartConstantKey {
  int32_t fCommand = 0;           // low 16 bits of the command number
  int32_t fPosition = 0;          // the parameter position
  int32_t fPreviousTheme = 0;     // group of the previous constant; 0 with fPreviousConstant: any
  int32_t fPreviousConstant = 0;  // number of the previous constant
  auto operator<=>(const VSmartConstantKey&) const = default;
};

class VSmartConstants : public kelp::VObject {
 public:
  // The smart constants of file (its whole text); null when file is null, missing, unreadable or not
  // well-formed XML. The caller owns the answer.
  static VSmartConstants* CreateFromFile(const kelp::VFile* file);
  // The same from XML text in memory (a file's content); null when it is not well-formed.
  static VSmartConstants* CreateFromText(const char* bytes, size_t length);

  // Replaces output with the choices of parameter position of command after the previous constant
  // (previousTheme, previousConstant); without a description for that previous constant, those of
  // the parameter whatever precedes it; without either, output is left untouched.
  void GetConstants(VQ7Database* database, int32_t command, int32_t position, int32_t previousTheme,
                    int32_t previousConstant, kelp::VString& output) const;

  // The number of parameter descriptions.
  size_t CountDescriptions() const { return fContents.size(); }

 private:
  VSmartConstants() = default;
  // Walks element and everything inside it, depth first (see the file format in the README).
  void ParseXMLConstants(const kelp::VXMLElement& element, int32_t command, VMapConstantContent* content);

  // Contents complete their entries on first use, hence mutable.
  mutable std::map<VSmartConstantKey, VMapConstantContent> fContents;
};
