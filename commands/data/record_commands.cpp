// The record and selection commands: navigation, creation, saving, deletion, the record stack,
// read-only states, emptying a table, and the transfer of the current record over the channel.
#include <cstdlib>
#include <memory>
#include <new>

#include "commands/communication_channel.h"
#include "commands/data/record_commands.h"
#include "commands/file_manager.h"
#include "core/text/byte_strings.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "data/packed_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/vmemory_buffer.h"

namespace {

// The load option under which a record number that names no record raises -10503.
constexpr uint32_t kLoadReportMissing = 64;
// A packed record holds at least its header and its terminator.
constexpr int32_t kMinPackedRecord = 3;
// The action text of a memory failure while receiving.
constexpr int32_t kActionReceive = 41;
constexpr int16_t kErrMemory = -108;
// The kind a packing failure is reported for.
constexpr uint8_t kPackedRecordKind = 12;

// The table of the optional first parameter, else the default table, and the process's context of
// it; null (error 5 raised) when there is none. *next receives the next parameter.
VDBTableContext* TableContextParam(runtimeq7Link* link, int32_t* next = nullptr) {
  int16_t table = 0;
  int32_t after = ParseFirstTableParam(link, &table, true);
  if (next) *next = after;
  return table > 0 ? link->GetTableContext(table) : nullptr;
}

// The process's channel is its serial port when it has no channel document.
bool ChannelIsSerial(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return !context || context->GetChannelDocument() == 0;
}

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// Reads the record's count bytes from the channel and decodes them on a serial port. Answers the
// bytes and their count in *size; null on any failure (errors raised where the read raises them).
Bytes ReceiveRecordBytes(runtimeq7Link* link, int32_t count, int32_t* size) {
  *size = 0;
  VDBLanguageContext* context = GetLinkContext(link);
  int32_t channel = context ? context->GetChannelDocument() : 0;
  // Checked before anything is allocated: a forged count must cost nothing.
  if (count < 0) return nullptr;
  if (channel != 0) {
    VQ7FileManager* files = context->GetQ7FileManager();
    VQ7OpenDocument* document = files ? files->GetFileByID(channel) : nullptr;
    int64_t left = document ? document->GetSize() - document->GetPosition() : -1;
    if (!document || left < 0 || count > left) return nullptr;
  } else if (count > GetChannelMaxMessageSize()) {
    return nullptr;
  }
  Bytes bytes(static_cast<uint8_t*>(std::malloc(count > 0 ? size_t(count) : 1)));
  if (!bytes) {
    procerr7(link->fBlock, kActionReceive, kErrMemory);
    return nullptr;
  }
  if (channel != 0) {
    int32_t read = 0;
    if (!gettab_file(link, channel, bytes.get(), count, &read) || read != count) return nullptr;
    *size = count;
    return bytes;
  }
  if (!gettab_serial(link, bytes.get(), count)) return nullptr;
  Bytes decoded(static_cast<uint8_t*>(std::malloc(size_t(count / 2) + 1)));
  if (!decoded) return nullptr;
  xdetranstab(reinterpret_cast<const char*>(bytes.get()), count / 2, decoded.get());
  *size = count / 2;
  return decoded;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Navigation, creation, saving, deletion and the record stack

void do_general(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  if (!context) return;
  switch (link->fCommandNumber) {
    case 47: context->AllRecords(0); break;
    case 50: context->FirstRecord(0); break;
    case 51: context->NextRecord(0); break;
    case 52: {
      // Reads the record again as the data file now holds it.
      int32_t position = context->GetCurrentSelectedRecordNumber();
      if (position >= 0) {
        context->UnloadCurrentRecord(true);
        context->GotoSelectedRecord(position, 0);
      }
      break;
    }
    case 53: {
      // A record another process holds is loaded read-only, and its save writes nothing while
      // answering success: OK becomes 0 so that the method can tell, and the record stays current
      // and read-only. OK is otherwise left as it was.
      CStrataRecord* record = context->GetCurrentRecord()->GetStrataRecord();
      bool unwritten = record && record->IsReadOnly() && record->IsModified();
      context->SaveCurrentRecord(1);
      if (unwritten) SetOKVariable(link, false);
      break;
    }
    case 58: context->DeleteCurrentRecord(context->IsCurrentRecordLoaded() ? 0 : 2); break;
    case 66: context->DeleteSelectedRecords(GetLinkContext(link)); break;
    case 68: context->CreateRecord(0); break;
    case 110: context->PreviousRecord(0); break;
    case 176:
      if (!context->PushRecord()) zsyntax(42, link);
      break;
    case 177: context->PullRecord(); break;
    case 189: context->OneRecordSelect(); break;
    case 200: context->LastRecord(0); break;
    case 212: {
      context->UnloadCurrentRecord(true);
      CStrataTable* table = context->GetStrataTable();
      if (CStrataBase* base = table ? table->GetOwner() : nullptr)
        base->ExecutePeriodicTasks(context->GetStrataBaseContext());
      break;
    }
    case 225: context->DetachCurrentRecord(); break;
    default: break;
  }
}

void do_gotorec(runtimeq7Link* link) {
  int32_t next = 1;
  VDBTableContext* context = TableContextParam(link, &next);
  if (!context) return;
  int32_t number = GetLongParam(link, next);
  if (link->fCommandNumber == 242) {
    // The record becomes the only one of the selection, even when it could not be loaded.
    context->GotoRecord(number, kLoadReportMissing);
    context->OneRecordSelect();
    return;
  }
  if (number == 0) {
    context->UnloadCurrentRecord(false);
  } else if (number > 0 && number <= context->CountSelectedRecords()) {
    context->GotoSelectedRecord(number - 1, 0);
  }
}

// ------------------------------------------------------------------------------------------------
// Read-only states and emptying a table

void do_SetReadOnly(runtimeq7Link* link) {
  const bool readOnly = link->fCommandNumber == 145;
  if (IsStarParam(link, 1)) {
    VDBLanguageContext* language = GetLinkContext(link);
    if (VDBBaseContext* base = language ? language->GetBaseContext() : nullptr) base->SetAllTablesReadOnly(readOnly);
    return;
  }
  if (VDBTableContext* context = TableContextParam(link)) context->SetReadOnly(readOnly);
}

void do_TruncateTable(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  SetOKVariable(link, context && context->Truncate());
}

// ------------------------------------------------------------------------------------------------
// The current record over the channel

void do_envfic(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  if (!context) return;
  // No record: nothing to pack, nothing sent.
  if (!context->IsCurrentRecordLoaded()) {
    SetOKVariable(link, false);
    return;
  }
  kelp::VMemoryBuffer packed;
  int32_t error = PackRecord(context, packed);
  if (error != 0) {
    ReportDataSourceError(link->fBlock, error, kPackedRecordKind, true, 0);
    SetOKVariable(link, false);
    return;
  }
  if (packed.GetDataSize() == 0) {
    SetOKVariable(link, false);
    return;
  }
  const void* bytes = packed.GetDataPtr();
  int32_t count = int32_t(packed.GetDataSize());
  std::unique_ptr<char[]> encoded;
  if (ChannelIsSerial(link)) {
    if (int64_t(packed.GetDataSize()) > GetChannelMaxMessageSize() / 2) {
      SetOKVariable(link, false);
      return;
    }
    encoded.reset(new (std::nothrow) char[size_t(count) * 2]);
    if (!encoded) {
      SetOKVariable(link, false);
      return;
    }
    xtranstab(packed.GetDataPtr(), count, encoded.get());
    bytes = encoded.get();
    count *= 2;
  }
  SetOKVariable(link, putlong(count, link) && puttab(0, bytes, count, link));
}

void do_recfic(runtimeq7Link* link) {
  VDBTableContext* context = TableContextParam(link);
  if (!context) return;
  bool received = false;
  int32_t count = 0;
  if (getlong(link, &count)) {
    context->UnloadCurrentRecord(true);
    int32_t size = 0;
    Bytes bytes = ReceiveRecordBytes(link, count, &size);
    if (bytes) {
      received = true;
      if (count >= kMinPackedRecord) {
        uint8_t kind = kPackedRecordKind;
        int32_t error = UnpackRecord(context, bytes.get(), size_t(size), true, &kind);
        if (error != 0) {
          ReportDataSourceError(link->fBlock, error, kind, true, 0);
          received = false;
        }
      }
    }
  }
  SetOKVariable(link, received);
  // Whatever went wrong, the table ends with a fresh record rather than half of one.
  if (!received) context->CreateRecord(0);
}
