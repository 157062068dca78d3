// The record chooser: lets the user pick one record of a selection of related "one" records (the
// choice of a many-to-one related record when several match).
//
// No form can be shown yet, so ChooseRecordInSelection is a stand-in: it chooses nothing and
// answers false, unless a test scripted the choice with SetScriptedRecordChoice.
#pragma once

#include <cstdint>
#include <functional>

class CStrataBaseContext;
class CStrataSelection;
class VFormContext;

// Lets the user choose a record of selection (shown through destinationField and choiceField of its
// table) over form (may be null). True when a record was chosen, its 1-based position in
// outPosition (0 when none). The stand-in answers false and 0 unless a choice is scripted.
bool ChooseRecordInSelection(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                             int16_t choiceField, VFormContext* form, int64_t* outPosition);

// The choice of a related record as the data contexts make it: through the chooser the processes
// install (the form runtime's, SetRecordChooser), else through the stand-in above. Null uninstalls.
using RecordChooser = bool (*)(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                               int16_t choiceField, VFormContext* form, int64_t* outPosition);
void SetRecordChooser(RecordChooser chooser);
bool ChooseRelatedRecord(CStrataBaseContext* context, CStrataSelection* selection, int16_t destinationField,
                         int16_t choiceField, VFormContext* form, int64_t* outPosition);

// What a scripted chooser is told and answers, as ChooseRecordInSelection.
using RecordChoiceScript = std::function<bool(CStrataSelection* selection, int16_t destinationField,
                                              int16_t choiceField, int64_t* outPosition)>;
// Scripts the stand-in's answers (an empty function: back to choosing nothing). For tests.
void SetScriptedRecordChoice(RecordChoiceScript script);
