// The pairs (language array, field) that the array-to-selection and selection-to-array commands
// gather for a process, possibly over several calls, before the whole transfer runs at once. The
// process's base context holds one of each; the table context performs the transfer.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VDataSource;
class VDataSource_array;
class VDBLanguageContext;
class VStrataTableProxy;

// One gathered pair: the array's data source (one reference), its table and field (field 0 in the
// selection-to-array settings: the record numbers of the table).
struct FieldAndSource {
  VDataSource* fSource = nullptr;
  VStrataTableProxy* fTable = nullptr;  // borrowed
  int16_t fField = 0;
};

// One column of a transfer as the table context receives it: a working copy of the array (owned:
// destroying it writes the array back), its table and field, and a free text.
struct FieldAndSourceArray {
  VDataSource_array* fArray = nullptr;
  VStrataTableProxy* fTable = nullptr;
  int16_t fField = 0;
  kelp::VString fText;
};

// Shared by both settings: the gathered pairs, their release, and the working copies of a transfer.
class VTransferSettings : public kelp::VObject {
 public:
  VTransferSettings() = default;
  VTransferSettings(const VTransferSettings&) = delete;
  VTransferSettings& operator=(const VTransferSettings&) = delete;
  ~VTransferSettings() override;

  // Releases the sources and forgets the pairs.
  void Clear();
  const std::vector<FieldAndSource>& GetEntries() const { return fEntries; }

 protected:
  // Retains source and appends the pair; 0, or -108 when memory runs out.
  int16_t Append(VDataSource* source, VStrataTableProxy* table, int16_t field);

  std::vector<FieldAndSource> fEntries;
};

class VArrayToSelectionSettings : public VTransferSettings {
 public:
  // The language error that the pair raises, or 0 when its array can take the field's values (then
  // the pair is gathered).
  int16_t Add(VDataSource* source, VStrataTableProxy* table, int16_t field);
  // 52 without source; 0 when the array stores values of the field's kind (a picture array also
  // takes a BLOB field, a real array a float field); else 73 for a numeric field, 72 for a pointer
  // field, 52 for the others.
  static int16_t CheckSourceAndField(VDataSource* source, VStrataTableProxy* table, int16_t field);
  // Writes the arrays gathered for the first pair's table into the records of its current selection
  // (pairs of other tables are ignored), after checking every pair again and that all arrays have
  // the first one's size (else the error is raised in the context's current block and nothing is
  // written). The flags go to the table context. Whether the transfer ran.
  bool Perform(VDBLanguageContext* context, bool flag1, bool flag2);
};

class VSelectionToArraySettings : public VTransferSettings {
 public:
  // 52 without source; else the pair is gathered (0).
  int16_t Add(VDataSource* source, VStrataTableProxy* table, int16_t field);
  // Empties every array to the kind of its field (longint for the record numbers), then fills them
  // from the records at positions first to last (0-based, -1: the end) of the first pair's table's
  // current selection. An array that cannot take that kind raises its error and 74, and nothing is
  // filled. The table context's answer, false when nothing was filled.
  bool Perform(VDBLanguageContext* context, int32_t first, int32_t last);
  // The positions (0-based) of the range command's first and last (1-based): first - 1, or 0 for a
  // first below 1; last - 1 when last lies past that start, else the start (one record).
  static void RangePositions(int32_t first, int32_t last, int32_t* outFirst, int32_t* outLast);
};
