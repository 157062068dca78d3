// Rows in memory: cells, row images and the value codec that turns a field's value into the cell
// SQLite stores and back.
#include <algorithm>
#include <new>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_outside_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vtime.h"
#include "platform/pigmo/vpicture.h"


using namespace kelp;

namespace strata_sqlite {

namespace {

std::string RealText(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}
VValueSingle* NewValue(ValueKind kind) {
  switch (kind) {
    case VK_IMAGE: return new VPicture;
    case VK_OBJECT: return new VObjectValue;
    default: return VValue::NewValueFromKind(kind);
  }
}

// The value a "never_null" column stores for null.
Cell EmptyCell(const ColumnInfo& column) {
  Cell cell;
  switch (column.fValueKind) {
    case VK_BOOLEAN:
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
    case VK_DURATION:
      cell.fKind = Cell::kInt;
      break;
    case VK_REAL:
    case VK_FLOAT:
      cell.fKind = Cell::kReal;
      cell.fReal = 0;
      break;
    case VK_STRING:
      if (column.fAsUUID) {
        cell.fKind = Cell::kBlob;
        cell.fBytes.assign(VUUID::kSize, '\0');
      } else {
        cell.fKind = Cell::kText;
      }
      break;
    case VK_BLOB:
    case VK_IMAGE:
      cell.fKind = Cell::kBlob;
      break;
    default:  // a null time is the empty date; an object has no empty form
      break;
  }
  return cell;
}

// The cell's text, converted as SQLite converts numbers to text.
std::string CellText(const CellRef& cell) {
  switch (cell.fKind) {
    case Cell::kInt: return std::to_string(cell.fInt);
    case Cell::kReal: return RealText(cell.fReal);
    case Cell::kText:
    case Cell::kBlob: return std::string(cell.fBytes);
    default: return std::string();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Cells and rows

bool Cell::operator==(const Cell& other) const { return Ref() == other.Ref(); }
sLONG8 Cell::AsInt() const { return Ref().AsInt(); }
double Cell::AsReal() const { return Ref().AsReal(); }

bool CellRef::operator==(const CellRef& other) const {
  if (fKind != other.fKind) return false;
  switch (fKind) {
    case Cell::kInt: return fInt == other.fInt;
    case Cell::kReal: return fReal == other.fReal;
    case Cell::kText:
    case Cell::kBlob: return fBytes == other.fBytes;
    default: return true;
  }
}

sLONG8 CellRef::AsInt() const {
  switch (fKind) {
    case Cell::kInt: return fInt;
    case Cell::kReal:
      if (std::isnan(fReal)) return 0;
      if (fReal >= 9223372036854775807.0) return std::numeric_limits<sLONG8>::max();
      if (fReal <= -9223372036854775808.0) return std::numeric_limits<sLONG8>::min();
      return sLONG8(fReal);
    case Cell::kText:
    case Cell::kBlob: return std::strtoll(std::string(fBytes).c_str(), nullptr, 10);
    default: return 0;
  }
}

double CellRef::AsReal() const {
  switch (fKind) {
    case Cell::kInt: return double(fInt);
    case Cell::kReal: return fReal;
    case Cell::kText:
    case Cell::kBlob: return std::strtod(std::string(fBytes).c_str(), nullptr);
    default: return 0;
  }
}

int TableLayout::ColumnNamed(const std::string& column) const {
  for (size_t i = 0; i < fColumns.size(); ++i)
    if (fColumns[i].fColumn == column) return int(i);
  return -1;
}

size_t RowImage::SizeFor(std::span<const CellRef> cells) {
  size_t bytes = 0;
  for (const CellRef& cell : cells) bytes += cell.fBytes.size();
  return sizeof(RowImage) + cells.size() * sizeof(CellRef) + bytes;
}

void RowImage::CopyCells(std::span<const CellRef> cells) {
  auto* to = reinterpret_cast<CellRef*>(this + 1);
  char* arena = reinterpret_cast<char*>(to + cells.size());
  for (const CellRef& cell : cells) {
    CellRef* copy = new (to++) CellRef(cell);
    if (!cell.fBytes.empty()) {
      std::memcpy(arena, cell.fBytes.data(), cell.fBytes.size());
      copy->fBytes = std::string_view(arena, cell.fBytes.size());
      arena += cell.fBytes.size();
    }
  }
}

RowPtr RowImage::Make(LayoutPtr layout, std::span<const CellRef> cells) {
  size_t size = SizeFor(cells);
  void* memory = ::operator new(size);
  auto* row = new (memory) RowImage(std::move(layout), cells.size(), size);
  row->CopyCells(cells);
  return RowPtr(row);
}

RowPtr RowImage::Make(const LayoutPtr& layout, std::span<const CellRef> cells, RowPtr recycle) {
  const RowImage* old = recycle.get();
  // A count of 1 is recycle's own: no record, cache or block sees the row any more. An allocation
  // far larger than the row (a long text read before) is not kept on.
  size_t size = SizeFor(cells);
  if (!old || old->fLayout != layout || old->fCount != cells.size() ||
      old->fRefCount.load(std::memory_order_acquire) != 1 || size > old->fSize || old->fSize > 2 * size + 1024)
    return Make(layout, cells);
  const_cast<RowImage*>(old)->CopyCells(cells);
  return recycle;
}

void RowImage::Release() const {
  if (fRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The cells are plain views into the same allocation: only the layout needs its destructor.
  this->~RowImage();
  ::operator delete(const_cast<RowImage*>(this));
}

RowPtr RemapRow(const RowPtr& row, const LayoutPtr& layout) {
  std::vector<CellRef> cells(layout->fColumns.size());
  for (size_t i = 0; i < layout->fColumns.size(); ++i) {
    int from = row->fLayout->ColumnNamed(layout->fColumns[i].fColumn);
    if (from >= 0) cells[i] = row->CellAt(size_t(from));
  }
  return RowImage::Make(layout, cells);
}
// ---------------------------------------------------------------------------------------------
// Values and cells

namespace {

constexpr size_t Room(size_t size) { return (size + 15) / 16 * 16; }

// A new empty value of the kind, at memory (placement) or on the heap.
VValueSingle* MakeValue(ValueKind kind, void* memory) {
  if (!memory) return NewValue(kind);
  switch (kind) {
    case VK_BOOLEAN: return new (memory) VBoolean;
    case VK_BYTE: return new (memory) VByte;
    case VK_WORD: return new (memory) VWord;
    case VK_LONG: return new (memory) VLong;
    case VK_LONG8: return new (memory) VLong8;
    case VK_REAL: return new (memory) VReal;
    case VK_FLOAT: return new (memory) VFloat;
    case VK_TIME: return new (memory) VTime;
    case VK_DURATION: return new (memory) VDuration;
    case VK_STRING: return new (memory) VStringValue;
    case VK_BLOB: return new (memory) VBlobWithPtr;
    case VK_IMAGE: return new (memory) VPicture;
    case VK_OBJECT: return new (memory) VObjectValue;
    default: return nullptr;
  }
}

}  // namespace

size_t ValueRoom(ValueKind kind) {
  switch (kind) {
    case VK_BOOLEAN: return Room(sizeof(VBoolean));
    case VK_BYTE: return Room(sizeof(VByte));
    case VK_WORD: return Room(sizeof(VWord));
    case VK_LONG: return Room(sizeof(VLong));
    case VK_LONG8: return Room(sizeof(VLong8));
    case VK_REAL: return Room(sizeof(VReal));
    case VK_FLOAT: return Room(sizeof(VFloat));
    case VK_TIME: return Room(sizeof(VTime));
    case VK_DURATION: return Room(sizeof(VDuration));
    case VK_STRING: return Room(sizeof(VStringValue));
    case VK_BLOB: return Room(sizeof(VBlobWithPtr));
    case VK_IMAGE: return Room(sizeof(VPicture));
    case VK_OBJECT: return Room(sizeof(VObjectValue));
    default: return 0;
  }
}

VValueSingle* NewDefaultValue(const ColumnInfo& column, void* memory) {
  VValueSingle* value = MakeValue(column.fValueKind, memory);
  // A new value holds the empty content of its kind; a time's empty content is already null, and
  // an object has no empty form.
  if (value && (!column.fNeverNull || column.fValueKind == VK_OBJECT)) value->SetNull(true);
  return value;
}

VValueSingle* DecodeCell(const ColumnInfo& column, const CellRef& cell, void* memory) {
  // A value kept outside is read by its record (LoadOutsideValue); everything else sees it null.
  if (cell.fKind == Cell::kNull || IsOutsideCell(column, cell)) return NewDefaultValue(column, memory);
  VValueSingle* value = MakeValue(column.fValueKind, memory);
  if (!value) return nullptr;
  bool bytes = cell.fKind == Cell::kText || cell.fKind == Cell::kBlob;
  switch (column.fValueKind) {
    case VK_BOOLEAN: static_cast<VBoolean*>(value)->Set(cell.AsInt() != 0); break;
    case VK_BYTE: static_cast<VByte*>(value)->Set(Clamp<sBYTE>(cell.AsInt())); break;
    case VK_WORD: static_cast<VWord*>(value)->Set(Clamp<sWORD>(cell.AsInt())); break;
    case VK_LONG: static_cast<VLong*>(value)->Set(Clamp<sLONG>(cell.AsInt())); break;
    case VK_LONG8: static_cast<VLong8*>(value)->Set(cell.AsInt()); break;
    case VK_REAL: static_cast<VReal*>(value)->Set(cell.AsReal()); break;
    case VK_FLOAT: static_cast<VFloat*>(value)->Set(cell.AsReal()); break;
    case VK_TIME:
      // A number outside the calendar (written by another tool) reads as the empty date.
      if (!static_cast<VTime*>(value)->FromUnixMilliseconds(cell.AsInt())) value->SetNull(true);
      break;
    case VK_DURATION: static_cast<VDuration*>(value)->FromNbMilliseconds(cell.AsInt()); break;
    case VK_STRING: {
      auto* text = static_cast<VStringValue*>(value);
      if (column.fAsUUID && cell.fKind == Cell::kBlob && cell.fBytes.size() == VUUID::kSize) {
        VUUID id;
        id.FromBuffer(cell.fBytes.data());
        VString hex;
        if (!id.IsNull()) id.GetString(hex);
        text->Set(hex);
      } else {
        text->Set(VString(bytes ? cell.fBytes : std::string_view(CellText(cell))));
      }
      break;
    }
    case VK_BLOB:
      if (bytes && !cell.fBytes.empty()) static_cast<VBlobWithPtr*>(value)->PutData(cell.fBytes.data(), cell.fBytes.size());
      break;
    case VK_IMAGE:
      if (cell.fKind == Cell::kBlob) static_cast<VPicture*>(value)->SetBytes(cell.fBytes);
      break;
    case VK_OBJECT: {
      // JSON text, or the binary form for an object that text cannot hold exactly. Anything else
      // (a damaged value, another tool's text that is no object) reads as null.
      VJSONValue json;
      {
        StErrorContextInstaller quiet(false);
        if (cell.fKind == Cell::kText)
          VJSONImporter::ParseUTF8(cell.fBytes, json, JSON_IMPORT_BASE | JSON_IMPORT_DATES);
        else if (cell.fKind == Cell::kBlob)
          VJSONBinaryImporter(cell.fBytes.data(), cell.fBytes.size()).ImportValue(json);
      }
      if (json.IsObject())
        static_cast<VObjectValue*>(value)->SetObject(json.GetObject());
      else
        value->SetNull(true);
      break;
    }
    default: break;
  }
  return value;
}

VError EncodeValue(const ColumnInfo& column, const VValueSingle* value, Cell& out) {
  // Emptied in place: a cell used again keeps the room of its bytes.
  out.fKind = Cell::kNull;
  out.fInt = 0;
  out.fBytes.clear();
  auto setInt = [&out](sLONG8 number) {
    out.fKind = Cell::kInt;
    out.fInt = number;
  };
  // A value of another kind (never one of the record's own) is converted first.
  std::unique_ptr<VValueSingle> converted;
  if (value && value->GetValueKind() != column.fValueKind) {
    converted.reset(NewValue(column.fValueKind));
    bool ok = false;
    if (converted) {
      StErrorContextInstaller silent(false);
      ok = converted->FromValue(*value) == VE_OK;
    }
    if (!ok) return ThrowNamed(VE_DB_BAD_VALUE, column.fName);
    value = converted.get();
  }
  bool isNull = !value || value->IsNull();
  if (!isNull && column.fValueKind == VK_OBJECT) isNull = !static_cast<const VObjectValue*>(value)->GetObject();
  if (isNull) {
    if (column.fNeverNull) out = EmptyCell(column);
    return VE_OK;
  }
  switch (column.fValueKind) {
    case VK_BOOLEAN: setInt(value->GetBoolean() ? 1 : 0); break;
    case VK_BYTE:
    case VK_WORD:
    case VK_LONG:
    case VK_LONG8:
    case VK_DURATION: setInt(value->GetLong8()); break;
    case VK_REAL:
    case VK_FLOAT:
      out.fKind = Cell::kReal;
      out.fReal = value->GetReal();
      // SQLite stores a NaN as NULL: it goes as the text "NaN", which reads back as NaN.
      if (std::isnan(out.fReal)) {
        out.fKind = Cell::kText;
        out.fBytes = "NaN";
      }
      break;
    case VK_TIME: setInt(static_cast<const VTime*>(value)->GetUnixMilliseconds()); break;
    case VK_STRING: {
      const VString& text = static_cast<const VStringValue*>(value)->Get();
      if (!column.fAsUUID) {
        out.fKind = Cell::kText;
        out.fBytes.clear();  // keeps a reused cell's buffer
        // A lone surrogate is no character: written as UTF-8 it would come back as U+FFFD, another
        // text than the one saved, so the value is refused.
        if (!AppendUTF16AsUTF8(text.View(), out.fBytes)) {
          out = Cell();
          return ThrowNamed(VE_DB_BAD_VALUE, column.fName);
        }
        break;
      }
      VUUID id;
      if (!text.IsEmpty() && !id.FromString(text)) return ThrowNamed(VE_DB_BAD_VALUE, column.fName);
      out.fKind = Cell::kBlob;
      out.fBytes.assign(reinterpret_cast<const char*>(id.GetBytes().data()), VUUID::kSize);
      break;
    }
    case VK_BLOB: {
      const auto* blob = static_cast<const VBlob*>(value);
      out.fKind = Cell::kBlob;
      out.fBytes.resize(blob->GetSize());
      if (!out.fBytes.empty() && blob->GetData(out.fBytes.data(), out.fBytes.size()) != VE_OK)
        return ThrowNamed(VE_DB_BAD_VALUE, column.fName);
      break;
    }
    case VK_IMAGE:
      out.fKind = Cell::kBlob;
      out.fBytes = static_cast<const VPicture*>(value)->GetBytes();
      break;
    case VK_OBJECT: {
      // JSON text that reads back exactly, so that other tools read the object; the binary form
      // when text cannot hold it (a picture inside, NaN...).
      const VJSONObject* object = static_cast<const VObjectValue*>(value)->GetObject();
      VError error;
      {
        StErrorContextInstaller quiet(false);
        VString text;
        error = VJSONWriter(JSON_WRITER_BASE | JSON_WRITER_EXACT | JSON_WRITER_DATE_TEXT).StringifyObject(object, text);
        if (error == VE_OK) {
          out.fKind = Cell::kText;
          out.fBytes = text.ToUTF8();
        } else if (error == VE_JSON_BINARY_CONTENT) {
          std::vector<uBYTE> binary;
          error = VJSONBinaryWriter().WriteValue(VJSONValue(const_cast<VJSONObject*>(object)), binary);
          out.fKind = Cell::kBlob;
          out.fBytes.assign(binary.begin(), binary.end());
        }
      }
      if (error != VE_OK) {
        out = Cell();
        return ThrowNamed(VE_DB_BAD_VALUE, column.fName);  // a cycle, or nested too deep
      }
      break;
    }
    default: return ThrowNamed(VE_DB_BAD_VALUE, column.fName);
  }
  return VE_OK;
}

}  // namespace strata_sqlite
