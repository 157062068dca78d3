// The stand-in record chooser: no dialog can be shown, so nothing is chosen unless scripted.
#include "data/record_chooser.h"

#include <atomic>
#include <utility>

namespace {

RecordChoiceScript& Script() {
  static RecordChoiceScript script;
  return script;
}

std::atomic<RecordChooser> sChooser{nullptr};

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

void SetRecordChooser(RecordChooser chooser) { sChooser.store(chooser, std::memory_order_release); }

bool ChooseRelatedRecord(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                         int16_t choiceField, VFormContext* form, int64_t* outPosition) {
  RecordChooser chooser = sChooser.load(std::memory_order_acquire);
  if (!chooser) chooser = &ChooseRecordInSelection;
  return chooser(context, selection, destinationField, choiceField, form, outPosition);
}
