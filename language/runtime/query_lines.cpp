// Query lines and query settings.
#include "language/runtime/query_lines.h"

#include <memory>
#include <utility>

#include "core/value/conversions.h"
#include "language/runtime/q7_pointer.h"
#include "language/syntax/tokens/formula.h"
#include "platform/basalt/vvalue_single.h"

// ------------------------------------------------------------------------------------------------
// Lines

VQueryLines::LineDef::LineDef() { BuildEmptyCV(kCV_Undefined, 0, fValue); }

// The ChampVar is taken over bitwise, and other is then reset to an empty undefined cell. Without
// that reset, both destructors would dispose the same value.
VQueryLines::LineDef::LineDef(LineDef&& other) noexcept
    : fTable(other.fTable),
      fField(other.fField),
      fComparison(other.fComparison),
      fLineOperator(other.fLineOperator),
      fAttributePath(std::move(other.fAttributePath)) {
  fValue = other.fValue;
  BuildEmptyCV(kCV_Undefined, 0, other.fValue);
}

VQueryLines::LineDef& VQueryLines::LineDef::operator=(LineDef&& other) noexcept {
  // Without this guard, a self-move would dispose fValue and then copy the freed value back.
  if (this == &other) return *this;
  // The value held so far is freed before other's value is taken over, so it is not lost.
  DisposeCV(fValue);
  fTable = other.fTable;
  fField = other.fField;
  fComparison = other.fComparison;
  fLineOperator = other.fLineOperator;
  fAttributePath = std::move(other.fAttributePath);
  fValue = other.fValue;
  BuildEmptyCV(kCV_Undefined, 0, other.fValue);
  return *this;
}

// Because the destructor always disposes fValue, every move must leave its source holding an empty
// cell.
VQueryLines::LineDef::~LineDef() { DisposeCV(fValue); }

VQueryLines::~VQueryLines() { Kill(); }

bool VQueryLines::Add(VStrataTableProxy* table, int16_t field, uint8_t comparison, uint8_t lineOperator,
                      const ChampVar& value, const std::vector<kelp::VString>& attributePath) {
  // Lines and a formula exclude each other. The formula is freed before the copy is tried, so even
  // a failed Add leaves no formula.
  DisposeFormula(fFormula);
  LineDef line;
  line.fTable = table;
  line.fField = field;
  line.fComparison = comparison;
  line.fLineOperator = lineOperator;
  line.fAttributePath = attributePath;
  // On failure, the local line's destructor disposes whatever it holds and nothing is appended.
  if (!copycv(value, line.fValue)) return false;
  // The noexcept move lets the vector move lines, not copy them, when it grows.
  fLines.push_back(std::move(line));
  return true;
}

bool VQueryLines::GetNth(int32_t position, VStrataTableProxy** outTable, int16_t* outField, uint8_t* outComparison,
                         uint8_t* outLineOperator, std::vector<kelp::VString>* outAttributePath,
                         kelp::VValueSingle** outValue) const {
  // Positions start at 1, so 0 or Count() + 1 is refused before any output is written.
  if (position < 1 || position > Count()) return false;
  const LineDef& line = fLines[size_t(position - 1)];
  *outTable = line.fTable;
  *outField = line.fField;
  *outComparison = line.fComparison;
  *outLineOperator = line.fLineOperator;
  *outAttributePath = line.fAttributePath;
  *outValue = nullptr;
  // For object cells, a null object becomes an empty value, which the comparison reads as null.
  // Any real object is refused, but the outputs above have already been filled by then.
  if (line.fValue.kind == kCV_Object) {
    if (CVObject(line.fValue)) return false;
    *outValue = new kelp::VEmpty();
    return true;
  }
  // Other kinds go through CVToVValue. Success needs both a zero result and a value created for
  // the caller.
  return CVToVValue(line.fValue, outValue) == 0 && *outValue;
}

void VQueryLines::SetFormula(calcrec** formula) {
  // Passing the stored formula again must not free the handle that is about to be kept.
  if (formula == fFormula) return;
  // Lines are cleared and the old formula freed; the new formula is owned from here on.
  fLines.clear();
  DisposeFormula(fFormula);
  fFormula = formula;
}

void VQueryLines::Kill() {
  DisposeFormula(fFormula);
  fLines.clear();
}

// ------------------------------------------------------------------------------------------------
// Settings

VQuerySettings::VQuerySettings(const VQuerySettings& other)
    : kelp::VObject(other),
      fDestination(other.fDestination),
      fContainerName(other.fContainerName),
      fVariable(other.fVariable),
      fLimit(other.fLimit),
      fChangeCounter(0),
      fLock(other.fLock),
      fSelectionMode(other.fSelectionMode) {
  // The copy shares the variable pointer, so it takes its own reference, which its destructor
  // releases.
  if (fVariable) fVariable->Retain();
}

VQuerySettings::~VQuerySettings() { ReleaseVariable(); }

void VQuerySettings::ReleaseVariable() {
  // The field is cleared before Release, so it never points at a released object.
  if (fVariable) std::exchange(fVariable, nullptr)->Release();
}

void VQuerySettings::RestoreDefaults() {
  fDestination = kQueryDest_CurrentSelection;
  fLimit = 0;
  fChangeCounter = 0;
  fLock = false;
  fSelectionMode = kQueryMode_New;
  // fContainerName is left as it is, and the change counter is reset rather than incremented.
  ReleaseVariable();
}

void VQuerySettings::SetContainerVariable(VQ7Pointer* variable) {
  fDestination = kQueryDest_Variable;
  // The new variable is retained before the old one is released, and nothing changes when it is
  // the same pointer.
  if (variable != fVariable) {
    if (variable) variable->Retain();
    ReleaseVariable();
    fVariable = variable;
  }
  fContainerName.Clear();
  // The counter goes up even when the variable is unchanged.
  ++fChangeCounter;
}

void VQuerySettings::SetContainerSet(const kelp::VString& name) {
  ReleaseVariable();
  fDestination = kQueryDest_Set;
  fContainerName = name;
  ++fChangeCounter;
}

void VQuerySettings::SetContainerSelection(const kelp::VString& name) {
  ReleaseVariable();
  fDestination = kQueryDest_NamedSelection;
  fContainerName = name;
  ++fChangeCounter;
}

void VQuerySettings::SetContainerCurrentSelection() {
  ReleaseVariable();
  fDestination = kQueryDest_CurrentSelection;
  fContainerName.Clear();
  ++fChangeCounter;
}

uint8_t VQuerySettings::GetDestination(VQ7Pointer** outVariable, kelp::VString* outName) const {
  switch (fDestination) {
    case kQueryDest_Set:
    case kQueryDest_NamedSelection:
      if (outVariable) *outVariable = nullptr;
      if (outName) *outName = fContainerName;
      break;
    case kQueryDest_Variable:
      if (outVariable) *outVariable = fVariable;
      if (outName) outName->Clear();
      break;
    case kQueryDest_CurrentSelection:
      if (outVariable) *outVariable = nullptr;
      if (outName) outName->Clear();
      break;
    // For an unknown destination, the outputs are left untouched.
    default:
      break;
  }
  return fDestination;
}

bool VQuerySettings::QueryProduceEmptySelection(const CStrataSelection* currentSelection) const {
  // Only modes 1 and 2 without a selection give true. Mode 3 with no selection gives false, and so
  // does mode 1 with a selection.
  return !currentSelection && (fSelectionMode == kQueryMode_InSelection ||
                               fSelectionMode == kQueryMode_RemoveFromSelection);
}
