// The stand-in record chooser: no dialog can be shown, so nothing is chosen unless scripted.
#include "process/record_chooser.h"

#include <utility>

namespace {

RecordChoiceScript& Script() {
  static RecordChoiceScript script;
  return script;
}

}  // namespace

bool ChooseRecordInSelection(CStrataBaseContext*, CStrataSelection* selection, int16_t destinationField,
                             int16_t choiceField, VFormContext*, int64_t* outPosition) {
  int64_t position = 0;
  bool chosen = selection && Script() && Script()(selection, destinationField, choiceField, &position);
  if (!chosen) position = 0;
  if (outPosition) *outPosition = position;
  return chosen;
}

void SetScriptedRecordChoice(RecordChoiceScript script) { Script() = std::move(script); }
