// ACompilerErrorList: the compiler's errors and warnings of a database, method by method, as the error
// list and the code editor show them; and the compiler of each database, which owns its list. The
// errors the compiler is told of (ACompiler::AddError) are pending until the list takes them in; the
// list then keeps them in the order of their methods' first errors, each method's entries together.
#pragma once

#include <cstdint>
#include <vector>

#include "design/compiler/compiler.h"
#include "platform/basalt/vstring.h"

class VCodeDescriptor;
class VQ7Database;

class ACompilerErrorList {
 public:
  // One entry: the method (retained descriptor), its line (from 1; 0 for no line), the text and
  // whether it is an error (else a warning).
  struct Entry {
    VCodeDescriptor* descriptor;
    int32_t line;
    kelp::VString text;
    bool isError;
  };

  // compiler: whose pending errors are taken in (borrowed); database: the database of their methods.
  ACompilerErrorList(ACompiler* compiler, VQ7Database* database) : fCompiler(compiler), fDatabase(database) {}
  ACompilerErrorList(const ACompilerErrorList&) = delete;
  ACompilerErrorList& operator=(const ACompilerErrorList&) = delete;
  ~ACompilerErrorList();

  // Takes in the compiler's errors added since the last time, each for the project method of its
  // object id (an error of no method, id 0 or below, is listed under no method).
  void ProcessPendingErrors();
  // Appends the text, line and flag of every entry of the method, after processing pending errors.
  void GetCompilerErrors(VCodeDescriptor* descriptor, std::vector<kelp::VString>& texts, std::vector<int32_t>& lines,
                         std::vector<bool>& isError);
  // The first entry of the next (previous) method in the list after the method of descriptor; null
  // when there is none. A method without entries starts from the current entry's method.
  const Entry* GetNextMethodError(VCodeDescriptor* descriptor);
  const Entry* GetPreviousMethodError(VCodeDescriptor* descriptor);
  // Makes entry the current one; with select, it is also the selected entry of the list. Nothing for
  // a null entry or one that is not in the list.
  void SetCurrentError(const Entry* entry, bool select);
  const Entry* GetCurrentError() const { return Valid(fCurrent); }
  const Entry* GetSelectedError() const { return Valid(fSelected); }
  // Empties the list (a new compilation starts); pending errors stay pending.
  void Clear();
  const std::vector<Entry>& GetEntries() const { return fEntries; }

 private:
  // entry when it is one of the list's, else null.
  const Entry* Valid(int32_t index) const;
  // The index of the first entry of the method after (before) the method at index; -1 when none.
  int32_t AdjacentMethod(VCodeDescriptor* descriptor, bool forward);

  ACompiler* fCompiler;        // borrowed
  VQ7Database* fDatabase;      // borrowed
  std::vector<Entry> fEntries; // grouped by method, in the order of each method's first error
  size_t fTaken = 0;           // the compiler's errors taken in so far
  int32_t fCurrent = -1;       // index of the current entry; -1 none
  int32_t fSelected = -1;      // index of the selected entry; -1 none
};

// The compiler of a database and its error list (made on first use when create); null for a null
// database. ForgetDatabase drops them when the database closes.
ACompiler* GetDatabaseCompiler(VQ7Database* database, bool create);
ACompilerErrorList* GetDatabaseCompilerErrorList(VQ7Database* database, bool create);
void ForgetDatabaseCompiler(VQ7Database* database);

// Installs the compiler's error lists as the code editor's source of compiler errors.
void InstallEditorCompilerErrors();
