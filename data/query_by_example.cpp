// Query by example: the criteria typed into the table's input form become query lines.
#include "data/query_by_example.h"

#include <deque>
#include <mutex>
#include <utility>

#include "core/text/dates.h"
#include "core/text/number_formats.h"
#include "core/value/conversions.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/query_lines.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"

using kelp::VString;

namespace {

// Queue of scripted persons, consumed one per QueryByExample call in the order
// ScriptNextQueryByExample added them.
struct Scripts {
  std::mutex mutex;  // guards next
  std::deque<QueryByExampleScript> next;
};

// Function-local static, built on first use with thread-safe initialization, so the queue exists
// before any caller touches it.
Scripts& TheScripts() {
  static Scripts scripts;
  return scripts;
}

// Language field kinds.
constexpr uint8_t kKindAlpha = 0, kKindReal = 1, kKindText = 2, kKindDate = 4, kKindBoolean = 6, kKindInteger = 8,
                  kKindLongint = 9, kKindTime = 11, kKindLong8 = 25, kKindFloat = 35, kKindSubTable = 7;

// The characters of text without spaces around.
std::u16string Trimmed(const VString& text) {
  // Only U+0020 is trimmed; tabs and other blanks stay. An empty or all-space text gives an empty
  // string.
  std::u16string s(text.View());
  size_t first = s.find_first_not_of(u' ');
  if (first == std::u16string::npos) return {};
  size_t last = s.find_last_not_of(u' ');
  return s.substr(first, last - first + 1);
}

// Whether s is a whole number: an optional sign and digits.
bool IsInteger(const std::u16string& s) {
  // A lone sign leaves i at the size, so "-" and "" are refused by the next check. Example: "+12"
  // starts at index 1 and checks two digits, giving true.
  size_t i = (!s.empty() && (s[0] == u'-' || s[0] == u'+')) ? 1 : 0;
  if (i >= s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < u'0' || s[i] > u'9') return false;
  return true;
}

// Whether s is a decimal number: sign, digits with one separator ('.' or ','), an optional exponent.
bool IsDecimal(const std::u16string& s) {
  // Example: "3,5e-2" reads a digit, the comma as its one separator and a digit, then hands "-2"
  // to IsInteger, giving true. "1.2.3" fails at the second '.', and "e5" fails because no digit
  // comes before the 'e'.
  size_t i = (!s.empty() && (s[0] == u'-' || s[0] == u'+')) ? 1 : 0;
  bool digits = false, separator = false;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c >= u'0' && c <= u'9') {
      digits = true;
    } else if ((c == u'.' || c == u',') && !separator) {
      separator = true;
    } else if ((c == u'e' || c == u'E') && digits) {
      return IsInteger(s.substr(i + 1));
    } else {
      return false;
    }
  }
  // A sign or separator alone, as "-" or ".", has no digit and is refused.
  return digits;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The form

VQueryByExampleForm::VQueryByExampleForm(VStrataTableProxy* table, bool flag) : fTable(table), fFlag(flag) {
  // A null table gives a form with no objects.
  if (!table) return;
  std::vector<kelp::sWORD> fields;
  table->GetValidFields(fields);
  for (kelp::sWORD field : fields)
    if (VStrataTableProxy::GetFieldKind(table, field, nullptr, false) != kKindSubTable) AddObject(table, field);
}

// AddObject created each source with one reference, which the form gives back here.
VQueryByExampleForm::~VQueryByExampleForm() {
  for (VDataSource_field_qbe* source : fObjects) source->Release();
}

void VQueryByExampleForm::AddObject(VStrataTableProxy* table, int16_t field) {
  // Appended after the table's own fields, so related fields come last in form order.
  fObjects.push_back(new VDataSource_field_qbe(table, field, fFlag));
}

VDataSource_field_qbe* VQueryByExampleForm::GetSource(VStrataTableProxy* table, int16_t field) const {
  // Linear scan; when a field was added twice, the first object added wins.
  for (VDataSource_field_qbe* source : fObjects)
    if (source->GetTable() == table && source->GetField() == field) return source;
  return nullptr;
}

void ScriptNextQueryByExample(QueryByExampleScript script) {
  std::lock_guard lock(TheScripts().mutex);
  TheScripts().next.push_back(std::move(script));
}

void ClearScriptedQueriesByExample() {
  std::lock_guard lock(TheScripts().mutex);
  TheScripts().next.clear();
}

// ---------------------------------------------------------------------------------------------
// Criteria

bool ConvertAndValidateInputText(const VString& text, uint8_t fieldKind, ChampVar& value) {
  // value is reset to undefined first, so every false return leaves it holding nothing.
  BuildEmptyCV(kCV_Undefined, 0, value);
  const std::u16string s = Trimmed(text);
  switch (fieldKind) {
    // Alpha and text fields take the untrimmed input, spaces included, and never refuse it.
    case kKindAlpha:
    case kKindText:
      // Texts keep every character: a byte string of the script would lose those it lacks.
      VStringToCV(text, value);
      return true;
    case kKindReal:
    case kKindFloat:
      if (!IsDecimal(s)) return false;
      BuildEmptyCV(kCV_Real, 0, value);
      // EvalReal gets the separator the text uses: "2,5" is read with ',' and "2.5" with '.'.
      CVSet<double>(value, kCVOff_Payload, EvalReal(VString(s), s.find(u',') != std::u16string::npos ? u',' : u'.'));
      return true;
    case kKindInteger:
    case kKindLongint:
    case kKindLong8: {
      // The widest signed 64-bit value with its sign has twenty characters, so longer digit runs
      // are refused before GetLong8 reads them.
      if (!IsInteger(s) || s.size() > 20) return false;
      const int64_t number = VString(s).GetLong8();
      if (fieldKind == kKindInteger) {
        // The range is checked before narrowing: "40000" is refused for an integer field though a
        // longint field would take it.
        if (number < INT16_MIN || number > INT16_MAX) return false;
        BuildEmptyCV(kCV_Integer, 0, value);
        CVSet<int16_t>(value, kCVOff_Payload, int16_t(number));
      } else if (fieldKind == kKindLongint) {
        if (number < INT32_MIN || number > INT32_MAX) return false;
        BuildEmptyCV(kCV_Longint, 0, value);
        CVSet<int32_t>(value, kCVOff_Payload, int32_t(number));
      } else {
        BuildEmptyCV(kCV_Long8, 0, value);
        CVSet<int64_t>(value, kCVOff_Payload, number);
      }
      return true;
    }
    case kKindDate: {
      datum date{};
      EvalDate(VString(s), &date);
      // A date that leaves day, month and year all zero counts as unread, so an empty text is
      // refused.
      if (date.day == 0 && date.month == 0 && date.year == 0) return false;
      BuildEmptyCV(kCV_Date, 0, value);
      CVSet<datum>(value, kCVOff_Payload, date);
      return true;
    }
    case kKindTime: {
      int32_t seconds = 0;
      if (s.empty() || !EvalTime(VString(s), &seconds)) return false;
      BuildEmptyCV(kCV_Time, 0, value);
      CVSet<int32_t>(value, kCVOff_Payload, seconds);
      return true;
    }
    default: return false;
  }
}

bool GetCrit(const VString& text, uint8_t fieldKind, uint8_t* comparison, ChampVar& value) {
  // Two-character signs come before their one-character prefixes, so "<=5" matches "<=" and not
  // "<" with "=5" left. Only one sign is removed: "==5" becomes Equal with "=5" left to convert.
  static const std::pair<const char16_t*, uint8_t> kSigns[] = {
      {u"<=", kQueryComp_LessOrEqual}, {u">=", kQueryComp_GreaterOrEqual}, {u"#", kQueryComp_NotEqual},
      {u"<", kQueryComp_Less},         {u"=", kQueryComp_Equal},           {u">", kQueryComp_Greater}};
  std::u16string s(text.View());
  *comparison = kQueryComp_Equal;
  for (const auto& [sign, code] : kSigns) {
    std::u16string_view prefix(sign);
    if (s.compare(0, prefix.size(), prefix) == 0) {
      *comparison = code;
      s.erase(0, prefix.size());
      break;
    }
  }
  return ConvertAndValidateInputText(VString(s), fieldKind, value);
}

bool QueryByExample(VDBLanguageContext*, int16_t table, VQueryLines& lines, bool flag) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // No application database, or a table number of 0 or below, cancels the query at once.
  VStrataTableProxy* proxy = database && table > 0 ? GetCritHandle(database, table) : nullptr;
  if (!proxy) return false;
  QueryByExampleScript script;
  {
    // The lock is released before the script runs, so a script may queue further persons without
    // deadlocking on this non-recursive mutex.
    std::lock_guard lock(TheScripts().mutex);
    if (!TheScripts().next.empty()) {
      script = std::move(TheScripts().next.front());
      TheScripts().next.pop_front();
    }
  }
  // No form can be shown without the form runtime: only a scripted person fills one.
  if (!script) return false;
  VQueryByExampleForm form(proxy, flag);
  // A script that returns false means the form was not validated, and no line is added.
  if (!script(form)) return false;
  for (VDataSource_field_qbe* object : form.GetObjects()) {
    // Related fields added through AddObject belong to other tables and give no line.
    if (object->GetTable() != proxy) continue;
    const int16_t field = object->GetField();
    // The first line added to empty lines gets no operator. Once lines hold a line or a formula,
    // each further line is joined with And, so the filled fields combine as a conjunction.
    const uint8_t lineOperator = lines.Count() > 0 || lines.GetFormula() ? kQueryOp_And : kQueryOp_None;
    const uint8_t kind = VStrataTableProxy::GetFieldKind(proxy, field, nullptr, false);
    ChampVar value;
    if (kind == kKindBoolean) {
      const int32_t state = object->GetThreeState();
      // Three-state 2 leaves the field out. 0 searches for false and any other value for true.
      if (state == 2) continue;
      BuildEmptyCV(kCV_Boolean, 0, value);
      CVSet<uint8_t>(value, kCVOff_Payload, state != 0 ? 1 : 0);
      lines.Add(proxy, field, kQueryComp_Equal, lineOperator, value);
      continue;
    }
    const VString& text = object->GetCriterion();
    if (text.IsEmpty()) continue;
    uint8_t comparison = kQueryComp_Equal;
    // A refused text ends the query with false, while the lines added for earlier fields stay in
    // lines.
    if (!GetCrit(text, kind, &comparison, value)) return false;
    lines.Add(proxy, field, comparison, lineOperator, value);
    DisposeCV(value);
  }
  return true;
}
