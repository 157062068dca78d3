// Query by example: the user types the values to look for into the table's input form, opened empty
// in a query mode; each filled field of the form's table becomes a query line, a leading comparison
// sign choosing the comparison. The form runtime does not show forms yet, so the form is a stand-in
// holding one criterion source per field of the table: without a scripted person no form is shown
// and the query is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/value/champvar.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDataSource_field_qbe;
class VDBLanguageContext;
class VQueryLines;
class VStrataTableProxy;

// The input form in its query-by-example mode: its field objects in form order, each bound to a
// query-by-example source (a typed text, or a three-state number for a boolean field).
class VQueryByExampleForm {
 public:
  // The form of table: one object per field that an input form can show (every valid field but
  // subtables), in field order. flag is the query flag handed to the sources.
  VQueryByExampleForm(VStrataTableProxy* table, bool flag);
  ~VQueryByExampleForm();
  VQueryByExampleForm(const VQueryByExampleForm&) = delete;
  VQueryByExampleForm& operator=(const VQueryByExampleForm&) = delete;

  VStrataTableProxy* GetTable() const { return fTable; }
  // Adds an object of another table's field (a related field shown on the form).
  void AddObject(VStrataTableProxy* table, int16_t field);
  // The source of the first object of that field, borrowed; null when the form shows none.
  VDataSource_field_qbe* GetSource(VStrataTableProxy* table, int16_t field) const;
  VDataSource_field_qbe* GetSource(int16_t field) const { return GetSource(fTable, field); }
  const std::vector<VDataSource_field_qbe*>& GetObjects() const { return fObjects; }

 private:
  VStrataTableProxy* fTable;  // borrowed
  bool fFlag;
  std::vector<VDataSource_field_qbe*> fObjects;  // one reference each, in form order
};

// The person at the form: fills criteria and answers whether the form was validated.
using QueryByExampleScript = std::function<bool(VQueryByExampleForm& form)>;
// Scripting (tests): the persons of the next forms, in order; a run without one shows no form.
void ScriptNextQueryByExample(QueryByExampleScript script);
void ClearScriptedQueriesByExample();

// Converts text typed for a field of language kind fieldKind into value (which holds no value):
// numbers that read whole, dates and times that read, texts as they are. False for text that does
// not convert, or a kind no text gives (pictures, BLOBs, objects, subtables).
bool ConvertAndValidateInputText(const kelp::VString& text, uint8_t fieldKind, ChampVar& value);
// The criterion of a typed text: a leading "#", "<=", "<", "=", ">=" or ">" chooses the comparison
// (1 without), the rest converted as above. False when the rest does not convert.
bool GetCrit(const kelp::VString& text, uint8_t fieldKind, uint8_t* comparison, ChampVar& value);

// Opens the table's input form for the user to fill (flag: the query flag), then adds one line per
// filled field of the table to lines. True when the form was validated and every value converted;
// lines added before a refused value stay.
bool QueryByExample(VDBLanguageContext* context, int16_t table, VQueryLines& lines, bool flag);
