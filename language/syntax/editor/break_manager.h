// ABreakManager: the breakpoints of a database's methods, each with an identifier from one sequence
// shared by every breakpoint, the code descriptor of its method, a line and a state flag; and
// IEditorCompilerErrors, the compiler's error list of a database as the code editor reads it, which
// the compiler installs from above when it exists. The breakpoints set from the editor are saved in
// the database's design resources (type 'brkp') and read back when the database's manager is made.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
}
class VCodeDescriptor;
class VQ7Database;

// The design resource that holds a database's saved breakpoints.
constexpr uint32_t kBreakListResType = 0x62726B70;  // 'brkp'
constexpr int32_t kBreakListResID = 1;

class ABreakManager {
 public:
  struct Break {
    int16_t id;
    VCodeDescriptor* descriptor;  // retained
    int16_t line;
    bool flag;                    // the state that selects the alternative picture
    bool saved;                   // set with save, or read back from the database: kept in its list
  };

  // database: where the list is saved (borrowed; may be null: nothing is saved).
  explicit ABreakManager(VQ7Database* database = nullptr) : fDatabase(database) {}
  ABreakManager(const ABreakManager&) = delete;
  ABreakManager& operator=(const ABreakManager&) = delete;
  ~ABreakManager();

  // The manager of database (made on first use when create, with the breakpoints saved in the
  // database); null for a null database.
  static ABreakManager* GetForDatabase(VQ7Database* database, bool create);
  // Drops the manager of database (when the database closes); its next manager reads the saved list.
  static void ForgetDatabase(VQ7Database* database);

  // A new breakpoint on line of the method; 0 (nothing added) when the descriptor does not designate
  // existing code or the method already has a breakpoint on that line. save: the list is saved.
  int16_t aAddSimpleBreak(VCodeDescriptor* descriptor, int32_t line, bool save);
  // Removes every breakpoint of the method on line and saves the list.
  void aRemoveBreak(VCodeDescriptor* descriptor, int32_t line);
  // The saved breakpoints of the method, newest first.
  void aGetBreaks(VCodeDescriptor* descriptor, std::vector<int32_t>& lines, std::vector<int32_t>& ids,
                  std::vector<bool>& flags) const;
  // The breakpoint of identifier id; null when none.
  const Break* Find(int16_t id) const;
  // Moves breakpoint id to line (kept in 16 bits); false when it was there already or does not exist.
  bool MoveBreak(int16_t id, int32_t line);
  // Writes the saved breakpoints into the database's design resources; answers the resource error
  // (0: written, or no database to write to). Counts the saves.
  int16_t aSaveBreakList();
  // Reads the breakpoints saved in the database (each marked as saved), after the ones held; the
  // identifier sequence moves past those read. Answers how many were read.
  int32_t aLoadBreakList();
  int32_t CountSaves() const { return fSaves; }

  // The stream form of the saved breakpoints: a version, a count, then for each its identifier, line,
  // flag and code descriptor. Reading stops at the first entry that cannot be read, keeping those
  // before it; an entry whose method no longer exists is dropped. Answers false when anything was
  // left unread.
  static kelp::VError WriteBreaks(kelp::VStream* stream, const std::vector<Break>& breaks);
  static bool ReadBreaks(kelp::VStream* stream, std::vector<Break>& breaks);

 private:
  VQ7Database* fDatabase;  // borrowed; may be null
  std::vector<Break> fBreaks;
  int32_t fSaves = 0;
};

// The breakpoint editor: edits breakpoint id of manager; answers what the editor answered (0 when no
// editor can be shown, as without a display).
int32_t editBreak(ABreakManager* manager, int16_t id);

// The compiler's errors of a database for the code editor.
class IEditorCompilerErrors {
 public:
  virtual ~IEditorCompilerErrors() = default;
  // Whether the database has a compiler that can compile.
  virtual bool CanCompile(VQ7Database* database) = 0;
  // The errors of the method: texts, compiler line numbers (from 1; 0: no line) and whether each is an
  // error (else a warning).
  virtual void GetCompilerErrors(VQ7Database* database, VCodeDescriptor* descriptor, std::vector<kelp::VString>& texts,
                                 std::vector<int32_t>& lines, std::vector<bool>& isError) = 0;
  // Makes the next (or previous) error of the method the current one of the list and selects it.
  virtual void GotoNextMethodError(VQ7Database* database, VCodeDescriptor* descriptor, bool forward) = 0;
};

// The installed error list (null: no compiler, the errors are not shown).
IEditorCompilerErrors* GetEditorCompilerErrors();
void SetEditorCompilerErrors(IEditorCompilerErrors* errors);
