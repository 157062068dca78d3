// The DIF engine: the header chunks, one tuple per record, and the two counts of the header.
#include "tools/importexport/dif_ie.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/basalt/vstream.h"
#include "platform/basalt/vtext_converters.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/q7_ie.h"

using kelp::VString;

namespace {

// How a field's value is written in a tuple.
enum class DIFForm { kNone, kText, kReal, kLong, kBoolean };

// Kinds 0, 2, 24, 33, 4 and 11 are always written as text, even when a display format is set. Any
// other kind becomes text only when it has a display format, by number or by string. Without one
// it is real, long or boolean by kind, and every remaining kind is kNone, which writes nothing and
// is left out of the header's count.
DIFForm FormOf(const IE_Field& field) {
  uint8_t kind = field.GetKind();
  bool formatted = field.GetDisplayFormatNumber() != 0 || !field.GetDisplayFormat().IsEmpty();
  switch (kind) {
    case 0: case 2: case 24: case 33: case 4: case 11: return DIFForm::kText;
    default: break;
  }
  // This check runs after the first switch, so a format only moves the numeric and boolean kinds
  // to text.
  if (formatted) return DIFForm::kText;
  switch (kind) {
    case 1: case 25: case 35: return DIFForm::kReal;
    case 8: case 9: return DIFForm::kLong;
    case 6: return DIFForm::kBoolean;
    default: return DIFForm::kNone;
  }
}

// The topic of a chunk as compared: without surrounding blanks, in capitals.
std::string Topic(const VString& line) {
  // Blanks are spaces and tabs only; a line of nothing else gives the empty string. Upper-casing
  // goes byte by byte over the UTF-8 text, so " data\t" gives "DATA".
  std::string text = line.ToUTF8();
  size_t begin = text.find_first_not_of(" \t"), end = text.find_last_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  // end cannot be npos here: a non-blank byte was found, so the last one exists and lies at or
  // after begin.
  text = text.substr(begin, end - begin + 1);
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The number before the first comma of a line, and what follows the comma.
int32_t SplitIndicator(const VString& line, VString& rest) {
  // strtol reads the leading number and stops at the first byte that is not a digit. "-1,0" gives
  // -1 with rest "0", "0,31" gives 0 with rest "31", and a line without digits such as "BOT" gives
  // 0. With no comma, the whole line is the number and rest is empty.
  std::string text = line.ToUTF8();
  size_t comma = text.find(',');
  std::string number = text.substr(0, comma);
  rest = comma == std::string::npos ? VString() : VString(std::string_view(text).substr(comma + 1));
  long value = std::strtol(number.c_str(), nullptr, 10);
  // long may be wider than 32 bits, so the value is clamped before narrowing.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return int32_t(value);
}

// The count of a header chunk: negative values and text without digits give 0, and values past
// INT32_MAX are clamped to it.
int32_t CountOf(const VString& rest) {
  long value = std::strtol(rest.ToUTF8().c_str(), nullptr, 10);
  if (value < 0) return 0;
  return value > INT32_MAX ? INT32_MAX : int32_t(value);
}

}  // namespace

kelp::sLONG DIF_IE::GetSettingsCharSet() const {
  // Only an empty encoding in the settings selects IBM437; any named set, or missing settings,
  // falls back to the base class.
  if (fSettings && fSettings->fEncoding.IsEmpty()) return kelp::VTextConverters::GetCharSetFromName(VString("IBM437"));
  return IE::GetSettingsCharSet();
}

// ------------------------------------------------------------------------------------------------
// Export

bool DIF_IE::WriteLine(const char* text) {
  // The chain stops at the first failed write, and Write_CR chooses the line end (the exports
  // below show LF for platform "unix" and CR by default).
  return Write_File(text, int32_t(std::char_traits<char>::length(text))) && Write_CR();
}

// Each line-break character is replaced on its own, so a CR LF pair becomes two spaces: Ann "the"
// CR LF first is written as "Ann ""the""  first".
bool DIF_IE::Write_DIF_StringFile(const VString& text) {
  std::u16string value;
  value.push_back(u'"');
  for (char16_t c : text.View()) {
    if (c == u'\r' || c == u'\n') value.push_back(u' ');
    else if (c == u'"') value.append(u"\"\"");
    else value.push_back(c);
  }
  value.push_back(u'"');
  return Write_StringFile(VString(std::u16string_view(value)));
}

int32_t DIF_IE::WriteHeader() {
  // Fields whose kind has no DIF form (pictures, BLOBs, objects) write nothing in a tuple: the count
  // of the tuples' values leaves them out, or a reader would take the next record's lines for theirs.
  int32_t written = 0;
  // The bool adds 1 for each field that FormOf gives a form.
  for (IE_Field* field : fSettings->GetBaseFields()) written += FormOf(*field) != DIFForm::kNone;
  VString producer;
  GetQ7VersionString(producer);
  // The header always carries the absolute value of fRecordCount.
  std::string records = "0," + std::to_string(std::abs(fRecordCount));
  std::string fields = "0," + std::to_string(written);
  // Every chunk is a topic line, a number line and a string line, in the order TABLE, VECTORS,
  // TUPLES, DATA. ReadHeader below stops at DATA and needs VECTORS and TUPLES before it.
  bool ok = WriteLine("TABLE") && WriteLine("0,1") && Write_DIF_StringFile(producer) && Write_CR() &&
            WriteLine("VECTORS") && WriteLine(records.c_str()) && WriteLine("\"\"") && WriteLine("TUPLES") &&
            WriteLine(fields.c_str()) && WriteLine("\"\"") && WriteLine("DATA") && WriteLine("0,0") &&
            WriteLine("\"\"");
  return ok ? 0 : -1;
}

int32_t DIF_IE::WriteRecord(int32_t n) {
  // Each tuple opens with "-1,0" and "BOT"; the next tuple's "-1,0", or the final "-1,0" "EOD",
  // closes it.
  if (!WriteLine("-1,0") || !WriteLine("BOT")) return -1;
  for (IE_Field* field : fSettings->GetBaseFields()) {
    char number[64];
    bool ok = true;
    switch (FormOf(*field)) {
      case DIFForm::kText: {
        VString value;
        // Text values go through the field's formatting, so a formatted number arrives as its
        // displayed text.
        field->GetFormattedValue(value, n, false, false);
        ok = WriteLine("1,0") && Write_DIF_StringFile(value) && Write_CR();
        break;
      }
      case DIFForm::kReal:
        // %.18G keeps 18 significant digits, so 0.1 is written as 0.100000000000000006 and reads
        // back as the same double.
        std::snprintf(number, sizeof number, "0,%.18G", field->GetRealValue(n));
        ok = WriteLine(number) && WriteLine("V");
        break;
      case DIFForm::kLong:
        std::snprintf(number, sizeof number, "0,%d", field->GetLongValue(n));
        ok = WriteLine(number) && WriteLine("V");
        break;
      case DIFForm::kBoolean: {
        bool value = field->GetBoolValue(n);
        ok = WriteLine(value ? "0,1" : "0,0") && WriteLine(value ? "TRUE" : "FALSE");
        break;
      }
      // Nothing is written, to match the header's count of values per tuple.
      case DIFForm::kNone: break;
    }
    if (!ok) return -1;
  }
  return 0;
}

int32_t DIF_IE::WriteEOF() { return WriteLine("-1,0") && WriteLine("EOD") ? 0 : -1; }

// ------------------------------------------------------------------------------------------------
// Import

bool DIF_IE::Read_DIF_StringFile(VString& text) {
  VString line;
  bool ended = Read_Line(line);
  std::u16string_view chars = line.View();
  // The first and last characters are dropped, whatever they are, as the enclosing quotation
  // marks; a line shorter than two characters is kept whole.
  if (chars.size() >= 2) chars = chars.substr(1, chars.size() - 2);
  std::u16string value;
  for (size_t k = 0; k < chars.size(); ++k) {
    value.push_back(chars[k]);
    // Of a pair of quotation marks, one is kept and the second skipped: Ann ""the"" becomes Ann
    // "the". A lone quotation mark is kept as it is.
    if (chars[k] == u'"' && k + 1 < chars.size() && chars[k + 1] == u'"') ++k;
  }
  text = VString(std::u16string_view(value));
  return ended;
}

bool DIF_IE::ReadIndicator(int32_t& indicator, VString& rest) {
  VString line;
  kelp::sLONG8 start = GetPos();
  bool ended = Read_Line(line);
  // The answer is false only when the read hit the end without moving; a last line with no line
  // end still yields its indicator.
  if (!ended && GetPos() == start) return false;
  indicator = SplitIndicator(line, rest);
  return true;
}

int32_t DIF_IE::ReadHeader() {
  // On any failure the stream is left at 0 and fDataStart stays 0.
  fDataStart = 0;
  if (!OpenInputStream()) return -1;
  SetPos(0);
  fFieldCount = 0;
  fRecordCount = 0;
  bool vectors = false, tuples = false, first = true;
  int32_t answer = -1;
  // Each pass reads one chunk of three lines. Topics other than VECTORS, TUPLES and DATA are
  // passed over, and a later VECTORS or TUPLES overwrites the earlier count.
  while (true) {
    VString topicLine, numberLine, stringLine;
    bool more = Read_Line(topicLine);
    std::string topic = Topic(topicLine);
    // An empty file gives an empty topic and stops here, so the answer stays -1, as it does for
    // any first topic other than TABLE.
    if (first && topic != "TABLE") break;
    first = false;
    // The && skips reading the number line once the topic line has hit the end.
    more = more && Read_Line(numberLine);
    if (!more || !Read_Line(stringLine)) {
      answer = kIE_EndOfData;
      break;
    }
    VString rest;
    SplitIndicator(numberLine, rest);
    if (topic == "VECTORS") {
      fRecordCount = CountOf(rest);
      vectors = true;
    } else if (topic == "TUPLES") {
      fFieldCount = CountOf(rest);
      tuples = true;
    } else if (topic == "DATA") {
      // DATA without both counts before it leaves the answer at -1.
      if (vectors && tuples) {
        fDataStart = GetPos();
        answer = 0;
      }
      break;
    }
  }
  if (answer != 0) SetPos(0);
  fTotalRecords = uint32_t(fRecordCount);
  return answer;
}

int32_t DIF_IE::BuildCurrentRecord() {
  fCurrentRecord = 0;
  fBatchStart = kIE_NoBatch;
  fSettings->InitStreamFieldList();
  // Files of other programs pair the counts the other way round (VECTORS the columns, TUPLES the
  // rows): the values of the first tuple tell which count is the fields'.
  SetPos(fDataStart);
  VString line;
  // These two reads skip the first tuple's "-1,0" and "BOT".
  Read_Line(line);
  Read_Line(line);
  int32_t measured = 0, indicator = 0;
  VString rest;
  // Values are counted until the next "-1" indicator (the next BOT or the final EOD) or the end,
  // and each value takes two lines.
  while (ReadIndicator(indicator, rest) && indicator != -1) {
    Read_Line(line);
    ++measured;
  }
  // Here is how a spreadsheet file with VECTORS 4 and TUPLES 5 is handled: the first tuple
  // measures 4, which differs from fFieldCount 5 and equals fRecordCount 4, so the counts swap and
  // give 4 fields and 5 records. An empty first tuple never swaps.
  if (measured != fFieldCount && measured == fRecordCount && measured > 0) std::swap(fFieldCount, fRecordCount);
  fTotalRecords = uint32_t(fRecordCount);

  SetPos(fDataStart);
  Read_Line(line);
  Read_Line(line);
  IE_Field* last = nullptr;
  // One stream field is declared per value of the first tuple, of kind 1 for a numeric value
  // (indicator 0) and kind 0 for a string (indicator 1). Any other indicator declares none.
  for (int32_t k = 0; k < fFieldCount; ++k) {
    if (!ReadIndicator(indicator, rest)) break;
    Read_Line(line);
    if (indicator == 0) last = fSettings->AddStreamField(1, VString(), 0, last);
    else if (indicator == 1) last = fSettings->AddStreamField(0, VString(), 0, last);
  }
  // The data start is restored so that GetStreamRecord begins at the first tuple.
  SetPos(fDataStart);
  return 0;
}

int32_t DIF_IE::GetStreamRecord() {
  if (fCurrentRecord >= fRecordCount) return kIE_EndOfData;
  VString line;
  kelp::sLONG8 start = GetPos();
  Read_Line(line);
  // These two reads consume the "-1,0" and the "BOT", or the final "-1,0" and "EOD".
  bool opened = Read_Line(line);
  // The data has ended when the reads made no progress, when the topic is EOD, or when the end was
  // hit on an empty line.
  if (GetPos() == start || Topic(line) == "EOD" || (!opened && line.IsEmpty())) {
    // The data ended before the count of the header.
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  int32_t row = fCurrentRecord - fBatchStart;
  // Each stream field takes one value. Indicator -1 only consumes the next line, and 0 stores the
  // number after the comma and skips its "V" line. 1 stores the string line. Any other indicator
  // consumes only its own line and leaves the field unset, so the next field reads the following
  // value.
  for (IE_Field* field : fSettings->GetStreamFields()) {
    int32_t indicator = 0;
    VString rest;
    if (!ReadIndicator(indicator, rest)) break;
    if (indicator == -1) {
      Read_Line(line);
    } else if (indicator == 0) {
      field->SetValue(rest, row, false);
      Read_Line(line);
    } else if (indicator == 1) {
      VString text;
      Read_DIF_StringFile(text);
      field->SetValue(text, row, false);
    }
  }
  ++fCurrentRecord;
  return 0;
}

int32_t DIF_IE::SkipStreamRecord() {
  VString line;
  kelp::sLONG8 start = GetPos();
  Read_Line(line);
  Read_Line(line);
  if (GetPos() == start) {
    fRecordCount = fCurrentRecord;
    return kIE_EndOfData;
  }
  // Each stream field is taken to be two lines, with no check of the indicators.
  for (size_t k = 0; k < 2 * fSettings->GetStreamFields().size(); ++k) Read_Line(line);
  ++fCurrentRecord;
  return 0;
}
