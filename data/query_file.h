// Saved query files: the binary forms (the current layout, first word 9999, and the older one whose
// first word is its line count) and JSON texts, read into the JSON description the query editor's
// form takes, and the current binary layout written from query lines.
//
// Binary files are big-endian; a file whose first word reads as 9999 or as an older count only with
// its bytes swapped is a little-endian file and reads the same. Every count and size is checked
// against the file's length: a short or damaged file is refused whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basalt/vstring.h"

class VQueryLines;
class VStrataTableProxy;
namespace kelp {
class VJSONValue;
class VFile;
}  // namespace kelp

// The first word of the current layout, and the largest line count of the older one.
constexpr uint16_t kQueryFileMagic = 9999;
constexpr uint16_t kQueryFileMaxOldLines = 100;
constexpr size_t kSearchLineSize = 270;
constexpr size_t kOldSearchLineSize = 96;
constexpr size_t kSearchLineBlockSize = 12;

// One line record as read: the bytes of the current layout.
//   0 field number, 2 table number (0: the main table), 4 comparison code, 6 the value cell (kind,
//   reference mark, payload), 266 line operator.
using SearchLineRecord = std::array<uint8_t, kSearchLineSize>;

// Brings count records read in the file's byte order (bigEndian) into the program's order and value
// layout: field and table numbers; then, for a line whose table (0: mainTable) and field exist,
// extended reals to doubles, date words, 16- and 32-bit values; Unicode cells (which a file cannot
// hold) become empty strings.
void SwapSearchLineArray(SearchLineRecord* records, int32_t count, int16_t mainTable, bool bigEndian);

// The JSON description of a saved query from its bytes: for binary files the object of "version",
// "mainTable", "queryDestination" and "lines"; a JSON text that holds an object, that object. False
// (out undefined) with the reason in *problem when the bytes are no query file: a binary file shorter
// than its counts say, a JSON text that does not parse or holds no object.
bool ReadQueryDescription(std::string_view bytes, int16_t mainTable, kelp::VJSONValue& out, kelp::VString* problem);

// The bytes of the current binary layout (big-endian) for lines of mainTable. False with the reason
// when a line's value has no form in the file (pictures, BLOBs, objects, 64-bit integers) or there
// are more lines than a count holds; lines with a formula cannot be written either.
bool WriteQueryBytes(const VQueryLines& lines, VStrataTableProxy* mainTable, std::string& out, kelp::VString* problem);
