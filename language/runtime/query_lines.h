// Query descriptions handed to a table context: query lines say what to look for (a list of field
// comparisons joined by line operators, or one formula), query settings say where the result goes and
// how the query relates to the current selection.
#pragma once

#include <cstdint>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

struct calcrec;
class CStrataSelection;
class VQ7Pointer;
class VStrataTableProxy;
namespace kelp {
class VValueSingle;
}

// Comparison codes of a query line.
enum : uint8_t {
  kQueryComp_Equal = 1,  // with a null value: is null
  kQueryComp_NotEqual = 2,  // with a null value: is not null
  kQueryComp_Greater = 3,
  kQueryComp_GreaterOrEqual = 4,
  kQueryComp_Less = 5,
  kQueryComp_LessOrEqual = 6,
  kQueryComp_Contains = 7,
  kQueryComp_NotContains = 8,
  kQueryComp_ContainsKeyword = 10,
};

// Line operators: how a line joins the previous ones (the first line's "and" is ignored).
enum : uint8_t {
  kQueryOp_None = 0,
  kQueryOp_And = 1,
  kQueryOp_Or = 2,
  kQueryOp_Except = 3,
};

class VQueryLines : public kelp::VObject {
 public:
  // One query line; it owns its value (kind 5 until set), disposed with the line.
  struct LineDef {
    LineDef();
    LineDef(const LineDef&) = delete;
    LineDef& operator=(const LineDef&) = delete;
    LineDef(LineDef&& other) noexcept;
    LineDef& operator=(LineDef&& other) noexcept;
    ~LineDef();

    VStrataTableProxy* fTable = nullptr;  // not owned
    int16_t fField = 0;
    uint8_t fComparison = 0;
    uint8_t fLineOperator = 0;
    std::vector<kelp::VString> fAttributePath;  // object field: the attribute compared
    ChampVar fValue;
  };

  VQueryLines() = default;
  VQueryLines(const VQueryLines&) = delete;
  VQueryLines& operator=(const VQueryLines&) = delete;
  ~VQueryLines() override;

  // Frees the formula, then appends a line with copies of the value and the path. False when the
  // value cannot be copied (memory); nothing is appended then.
  bool Add(VStrataTableProxy* table, int16_t field, uint8_t comparison, uint8_t lineOperator, const ChampVar& value,
           const std::vector<kelp::VString>& attributePath = {});
  // The line at position (from 1); false outside 1 to the number of lines. outValue receives a new
  // value for the caller (null object values read as an empty value); false when the value has no
  // platform form (an object value that holds an object, a kind without mapping).
  bool GetNth(int32_t position, VStrataTableProxy** outTable, int16_t* outField, uint8_t* outComparison,
              uint8_t* outLineOperator, std::vector<kelp::VString>* outAttributePath,
              kelp::VValueSingle** outValue) const;
  // Keeps formula (ownership passes) in place of every line and of the stored formula; nothing when
  // it is the stored formula already.
  void SetFormula(calcrec** formula);
  // Frees the formula and every line.
  void Kill();

  calcrec** GetFormula() const { return fFormula; }
  // The line at position (from 1), borrowed; null out of range.
  const LineDef* GetLine(int32_t position) const {
    return position >= 1 && position <= Count() ? &fLines[size_t(position - 1)] : nullptr;
  }
  int32_t Count() const { return int32_t(fLines.size()); }

 private:
  std::vector<LineDef> fLines;   // in query order
  calcrec** fFormula = nullptr;  // owned; excludes lines
};

// Where a query's result goes.
enum : uint8_t {
  kQueryDest_CurrentSelection = 0,
  kQueryDest_Set = 1,
  kQueryDest_NamedSelection = 2,
  kQueryDest_Variable = 3,
};

// Selection modes.
enum : uint8_t {
  kQueryMode_New = 0,
  kQueryMode_InSelection = 1,
  kQueryMode_RemoveFromSelection = 2,  // within the selection, the found records then removed from it
  kQueryMode_AddToSelection = 3,       // over all records, the found records then added to the selection
};

class VQuerySettings : public kelp::VObject {
 public:
  VQuerySettings() = default;
  // Copies every field and adds a reference to the variable; the copy's change counter is 0.
  VQuerySettings(const VQuerySettings& other);
  VQuerySettings& operator=(const VQuerySettings&) = delete;
  ~VQuerySettings() override;

  // Back to the current selection, limit 0, counter 0, no lock, mode 0, the variable released. The
  // name is kept (destination 0 does not read it).
  void RestoreDefaults();
  // Destination 3: the count goes into the variable (a reference added, the old one released).
  void SetContainerVariable(VQ7Pointer* variable);
  void SetContainerSet(const kelp::VString& name);
  void SetContainerSelection(const kelp::VString& name);
  void SetContainerCurrentSelection();
  // The destination; outVariable (borrowed) and outName, each optional, as the destination gives them.
  uint8_t GetDestination(VQ7Pointer** outVariable = nullptr, kelp::VString* outName = nullptr) const;
  // True when a query within the current selection meets no current selection: it yields an empty
  // selection without asking the engine.
  bool QueryProduceEmptySelection(const CStrataSelection* currentSelection) const;
  // The selection mode as a change of the settings: the change counter goes up by one.
  void ChangeSelectionMode(uint8_t mode) {
    fSelectionMode = mode;
    ++fChangeCounter;
  }

  int32_t GetLimit() const { return fLimit; }
  void SetLimit(int32_t limit) { fLimit = limit; }
  int32_t GetChangeCounter() const { return fChangeCounter; }
  // The setting commands count their changes of the limit and the lock too.
  void IncrementChangeCounter() { ++fChangeCounter; }
  bool GetLockFlag() const { return fLock; }
  void SetLockFlag(bool lock) { fLock = lock; }
  uint8_t GetSelectionMode() const { return fSelectionMode; }
  void SetSelectionMode(uint8_t mode) { fSelectionMode = mode; }

 private:
  void ReleaseVariable();

  uint8_t fDestination = kQueryDest_CurrentSelection;
  kelp::VString fContainerName;  // decorated name of the set or named selection
  VQ7Pointer* fVariable = nullptr;  // one reference held; destination 3
  int32_t fLimit = 0;
  int32_t fChangeCounter = 0;  // +1 on every change of destination, setting or query mode by a command
  bool fLock = false;
  uint8_t fSelectionMode = kQueryMode_New;
};
