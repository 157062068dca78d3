// VStmtPreprocessor: SQL text on its way to an ODBC data source. Comments are removed, and each
// reference to a language variable or field (":name", or "<<name>>") becomes the parameter marker "?"
// with a placeholder that says what to bind there, in order of appearance. Values are always bound,
// never written into the statement's text. Quoted texts and names are left as they are.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDBLanguageContext;

// What one "?" of the statement binds: a variable (by scope and name; an element when a pointer
// designated one) or a field (table and field numbers).
struct VStmtPlaceholder {
  enum Kind : int16_t { kField = 0, kVariable = 1 };
  enum Scope : uint8_t { kLocal = 0, kProcess = 1, kInterprocess = 2 };
  int16_t fKind = kVariable;
  uint8_t fScope = kProcess;
  // A variable's name as written (an element's index in braces included), without "$" or "<>"; a
  // field's "[Table]Field".
  kelp::VString fName;
  int32_t fElement = -1;   // the element a pointer designated, -1 for the whole variable
  int16_t fTable = 0;      // a field's numbers
  int16_t fField = 0;
};

class VStmtPreprocessor : public kelp::VObject {
 public:
  // context resolves pointers and fields' names; without one every variable is kept by name.
  VStmtPreprocessor(const kelp::VString& statement, VDBLanguageContext* context)
      : fInput(statement), fLanguageContext(context) {}

  // Removes "/* */" and "//" comments outside quotes (apostrophes, double quotes, back quotes) from
  // the input statement; an unclosed block comment runs to the end.
  void SkipComments();
  // Builds the output statement and the placeholders from the input statement. Answers 0.
  int16_t Start();

  const kelp::VString& GetInputStatement() const { return fInput; }
  const kelp::VString& GetOutputStatement() const { return fOutput; }
  const std::vector<VStmtPlaceholder>& GetPlaceholders() const { return fPlaceholders; }
  int16_t GetPlaceholderCount() const { return int16_t(fPlaceholders.size()); }

 private:
  // The index of the reference's last character in the input when a reference starting at start
  // (after ":" or "<<") was recognised and its placeholder added, else -100.
  int32_t _AddPlaceHolder(int32_t start);
  // Fills a variable's placeholder from what it holds: a pointer to a field makes it that field, a
  // pointer to a variable that variable. False for a pointer to a pointer.
  bool ResolveVariable(VStmtPlaceholder& placeholder);
  bool ResolveField(VStmtPlaceholder& placeholder) const;

  kelp::VString fInput;
  kelp::VString fOutput;
  std::vector<VStmtPlaceholder> fPlaceholders;
  VDBLanguageContext* fLanguageContext;  // not owned
};
