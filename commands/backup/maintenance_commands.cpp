// The maintenance commands: verification (939, 1008), compaction and repair (937), the command that
// does nothing (938) and the maintenance window (1018).
#include "commands/backup/maintenance_commands.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/text/file_kinds.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/syntax/definition/command_table.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "structure/q7_database.h"
#include "tools/maintenance/compact_tools.h"
#include "tools/maintenance/data_tools.h"

using namespace kelp;

namespace {

// Objects of a verification.
constexpr int32_t kVerifyRecords = 4;
constexpr int32_t kVerifyIndexes = 8;
constexpr int32_t kVerifyAll = 16;
// Options of a verification.
constexpr int32_t kVerifyOption_StructureOnly = 0x2000;
constexpr int32_t kVerifyOption_NoLog = 0x4000;
constexpr int32_t kVerifyOption_OwnProcess = 0x8000;
constexpr int32_t kVerifyOption_TimeStampLogName = 0x40000;

// The action texts of the language errors raised here.
constexpr int32_t kActionFailed = 110;
constexpr int32_t kActionNoFolder = 103;
constexpr int32_t kActionComponent = 128;

constexpr OsType kComponentDataTools = 0x64746966;  // 'dtif'

// The longint or integer elements first..count of an array cell (count included).
std::vector<int32_t> ArrayNumbers(const ChampVar& cell, int32_t first) {
  std::vector<int32_t> out;
  uint8_t kind = GetCVKind(cell);
  if (!IsArrayKind(kind)) return out;
  uint8_t element = GetArrayElementKind(kind);
  int32_t size = GetArrayElementSize(kind);
  char** handle = CVArrayHandle(cell);
  int32_t count = CVArrayCount(cell);
  if (!handle || count < first || (element != 8 && element != 9) || size <= 0) return out;
  for (int32_t i = first; i <= count; ++i) {
    const char* at = *handle + int64_t(i) * size;
    if (element == 9) {
      int32_t value;
      std::memcpy(&value, at, sizeof value);
      out.push_back(value);
    } else {
      int16_t value;
      std::memcpy(&value, at, sizeof value);
      out.push_back(value);
    }
  }
  return out;
}

// The tables of a longint array parameter (elements 1 to N).
bool ReadTablesParam(runtimeq7Link* link, int32_t n, std::vector<int32_t>& out) {
  if (!IsParamPassed(link, n)) return false;
  ChampVar cell;
  BuildEmptyCV(5, 0, cell);
  GetParamCV(link, n, &cell);
  out = ArrayNumbers(cell, 1);
  DisposeCV(cell);
  return true;
}

// The fields of a two-dimensional array parameter: one row per table, element 0 the table, elements
// 1 to N its fields. Rows of other kinds add nothing.
bool ReadFieldsParam(runtimeq7Link* link, int32_t n, std::vector<std::vector<int32_t>>& out) {
  if (!IsParamPassed(link, n)) return false;
  ChampVar cell;
  BuildEmptyCV(5, 0, cell);
  GetParamCV(link, n, &cell);
  if (GetCVKind(cell) == kCV_2DArray && CVArrayHandle(cell)) {
    int32_t rows = CVArrayCount(cell);
    for (int32_t i = 1; i <= rows; ++i) {
      ChampVar row;
      std::memcpy(&row, *CVArrayHandle(cell) + int64_t(i) * kCVRowSize, sizeof row);
      std::vector<int32_t> numbers = ArrayNumbers(row, 0);
      if (!numbers.empty()) out.push_back(std::move(numbers));
    }
  }
  DisposeCV(cell);
  return true;
}

int32_t OptionalLong(runtimeq7Link* link, int32_t n) {
  int32_t value = 0;
  if (IsParamPassed(link, n)) GetLongOptParam(link, n, &value);
  return value;
}

VString OptionalText(runtimeq7Link* link, int32_t n) {
  VString text;
  if (IsParamPassed(link, n)) GetStringOptParam(link, n, text);
  return text;
}

// The file a path parameter names, or the one the person chooses for an empty text; null when none
// exists or none was chosen (a cancelled chooser raises nothing).
VRefPtr<VFile> ChooseFile(runtimeq7Link* link, int32_t n, std::u16string_view kind) {
  VString path = OptionalText(link, n);
  VFile* raw = nullptr;
  RetainVFileParam_WithGetDialog(link, path, VString(std::u16string(kind)), false, &raw, false);
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (file && !file->Exists()) file = nullptr;
  return file;
}

// A path of the language as the file layer's native path (empty for an empty text).
VString NativePath(runtimeq7Link* link, const VString& text, bool asFolder) {
  if (text.IsEmpty()) return VString();
  VFilePath path;
  GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, asFolder);
  return path.GetPath();
}

void SetDocumentToLog(runtimeq7Link* link, const VString& logPath) {
  if (logPath.IsEmpty()) {
    SetDocumentVariable(link, VString());
    return;
  }
  auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(logPath)));
  SetDocumentVariable(link, file.Get());
}

}  // namespace

void do_VerifyBase(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromRemote(link)) {
    SetOKVariable(link, false);
    SetDocumentVariable(link, VString());
    return;
  }
  bool openDatabase = link->fCommandNumber == 1008;
  int32_t first = openDatabase ? 1 : 3;  // the objects parameter
  VRefPtr<VFile> structureFile, dataFile;
  int32_t objects = OptionalLong(link, first);
  int32_t options = OptionalLong(link, first + 1);
  if (!openDatabase) {
    structureFile = ChooseFile(link, 1, kQ7StructureFileKind);
    // The structure alone never asks for a data file.
    if (structureFile && !(options & kVerifyOption_StructureOnly)) dataFile = ChooseFile(link, 2, kQ7DataFileKind);
  }
  if (objects == 0) objects = openDatabase && link->fParameterCount == 0 ? kVerifyAll : kVerifyRecords | kVerifyIndexes;
  VFormContext* formContext = nullptr;  // commands of the maintenance window's forms only
  bool fromWindow = FromSecureCenter(formContext);

  // A chooser cancelled (or a path naming nothing) ends the command without error.
  bool needsData = !(options & kVerifyOption_StructureOnly);
  if (!openDatabase && (!structureFile || (needsData && !dataFile))) {
    SetOKVariable(link, false);
    SetDocumentVariable(link, VString());
    return;
  }
  std::unique_ptr<VerifyDataTools> tool;
  if (openDatabase || (fromWindow && VQ7Database::GetApplicationDatabase()))
    tool = std::make_unique<VerifyDataTools>(nullptr, nullptr);
  else
    tool = std::make_unique<VerifyDataTools>(structureFile.Get(), dataFile.Get());
  tool->fStructureOnly = (options & kVerifyOption_StructureOnly) != 0;
  tool->fCallbackMethod = OptionalText(link, first + 2);
  if (objects & kVerifyAll) {
    tool->fCheckAll = true;
  } else {
    tool->fCheckRecords = (objects & kVerifyRecords) != 0;
    tool->fCheckIndexes = (objects & kVerifyIndexes) != 0;
  }
  std::vector<int32_t> tables;
  std::vector<std::vector<int32_t>> fields;
  bool hasTables = ReadTablesParam(link, first + 3, tables);
  bool hasFields = ReadFieldsParam(link, first + 4, fields);
  tool->InitTablesAndFieldsFromArray(hasTables ? &tables : nullptr, hasFields ? &fields : nullptr);
  tool->fWriteLog = (options & kVerifyOption_NoLog) == 0;
  if (tool->fWriteLog) tool->fTimeStampLogName = (options & kVerifyOption_TimeStampLogName) != 0;

  VString logPath;
  tool->GetLogPath(logPath);
  VDBLanguageContext* context = GetLinkContext(link);
  if ((options & kVerifyOption_OwnProcess) && fromWindow) {
    tool->fOwnProcess = true;
    GenericDataTools::StartInOwnProcess(tool.release(), context);
    SetOKVariable(link, true);
  } else {
    VError error = tool->Start(context);
    tool.reset();
    bool ok = error == VE_OK || error == VE_USER_ABORT;
    if (!ok) procerr(link->fBlock, kActionFailed, int16_t(NumberOfError(error) & 0xFFFF));
    SetOKVariable(link, ok);
  }
  SetDocumentToLog(link, logPath);
}

void do_CompactBase(runtimeq7Link* link) {
  VString structurePath = NativePath(link, OptionalText(link, 1), false);
  VString dataText = OptionalText(link, 2);
  // A bare file name names a file in the structure's folder: CompactDatabase takes it as it is.
  VString dataPath = dataText.ToUTF8().find_first_of(":/") == std::string::npos ? dataText
                                                                                 : NativePath(link, dataText, false);
  VString archiveText;
  VString archivePath;
  bool archiveGiven = link->fParameterCount >= 3;
  if (archiveGiven) {
    archiveText = OptionalText(link, 3);
    if (!archiveText.IsEmpty()) {
      std::string text = archiveText.ToUTF8();
      // The language's folder paths end with their separator.
      char separator = text.find('/') != std::string::npos && text.find(':') == std::string::npos ? '/' : ':';
      if (text.back() != separator) archiveText += VString(std::string(1, separator));
      archivePath = NativePath(link, archiveText, true);
    }
  }
  uint32_t options = uint32_t(OptionalLong(link, 4));
  VString method = OptionalText(link, 5);
  VFormContext* formContext = nullptr;
  VString logPath, madePath;
  VError error = CompactDatabase(structurePath, dataPath, archiveGiven ? &archivePath : nullptr, options, method,
                                 GetLinkContext(link), formContext, FromSecureCenter(formContext), nullptr, &logPath,
                                 nullptr, &madePath);
  archivePath = madePath;
  if (error != VE_OK) {
    if (error != VE_USER_ABORT) {
      if (ComponentOfError(error) == kCOMPONENT_KELP && NumberOfError(error) == 650)
        procerr5(link->fBlock, kActionNoFolder, CurrentTaskErrorToErrorQ7(error), archiveText);
      else if (ComponentOfError(error) == kComponentDataTools && NumberOfError(error) == 1005)
        procerr(link->fBlock, kActionComponent, int16_t(int32_t(NumberOfError(error) & 0xFFFF) - 1000));
      else
        procerr(link->fBlock, kActionFailed, int16_t(int32_t(NumberOfError(error) & 0xFFFF) - 1000));
    }
    archivePath.Clear();
  }
  VString result;
  if (!archivePath.IsEmpty()) result = GetLanguagePathFromVFilePath(VFilePath(archivePath));
  returnString(link, result);
  SetOKVariable(link, error == VE_OK);
  SetDocumentToLog(link, logPath);
}

void do_RepairBase(runtimeq7Link*) {}

void do_OpenMSC(runtimeq7Link* link) {
  if (!CheckForbiddenCommandFromRemote(link)) return;
  // The maintenance window is not built yet: this stands in for it and says so.
  if (VProcess* process = VProcess::Get())
    process->GetLogger()->Log(kMessageInfo, VString("Show maintenance window: the maintenance window does not "
                                                    "exist yet (stand-in, nothing shown)"));
}

void RegisterMaintenanceCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_VerifyBase),
      Q7_ROUTINE(do_CompactBase),
      Q7_ROUTINE(do_RepairBase),
      Q7_ROUTINE(do_OpenMSC),
  };
  RegisterCommandRoutines(kRoutines);
}
