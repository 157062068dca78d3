// The set and named-selection commands, and the set files.
#include "commands/data/set_commands.h"

#include <string>

#include "language/runtime/base_context.h"
#include "data/named_selections.h"
#include "data/named_sets.h"
#include "data/set_file.h"
#include "language/runtime/table_context.h"
#include "data/user_set.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "forms/runtime/form_context.h"
#include "language/runtime/calcblock.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstream.h"
#include "structure/strata_table_proxy.h"

using kelp::VFile;
using kelp::VRefPtr;
using kelp::VString;

namespace {

// kErrNoSet and kErrOtherTable are raised through zsyntax. The other codes are passed as the error
// of a procerr5 report that names the file, and kErrNoSet is also compared against by
// do_deleteset.
constexpr int16_t kErrNoSet = 39;
constexpr int16_t kErrOtherTable = 35;
constexpr int16_t kErrFolderMissing = 136;
constexpr int16_t kErrCannotCreate = 228;
constexpr int16_t kErrFile = -1;
constexpr int16_t kErrMemory = -108;

// The actions (group 91) errors are raised with.
constexpr int32_t kActionLoadSet = 31;
constexpr int32_t kActionSaveSet = 32;
// do_copysel and do_cutsel both report their failures under kActionCopySelection.
constexpr int32_t kActionCopySelection = 83;
constexpr int32_t kActionUseSelection = 84;
constexpr int32_t kActionClearSelection = 117;

// The file kind the set file dialogs offer.
const VString& SetFileKind() {
  // A function-local static, built on the first call and then shared by the load and save dialogs.
  static const VString kind("com.q7.setFile");
  return kind;
}

// Raises a positive answer of a set function as that language error.
void RaiseSetError(runtimeq7Link* link, int16_t error) {
  // Zero and negative answers raise nothing here, so callers can pass any set function's answer
  // straight through unchecked.
  if (error > 0) zsyntax(error, link);
}

// The optional first table argument, else the default table (error 5 when there is none); table 0
// then. *next receives the next parameter.
int16_t TableParam(runtimeq7Link* link, int32_t* next) {
  // Starts at 0 so that a parse which finds no table leaves 0, which every caller takes as a
  // reason to stop (table <= 0).
  int16_t table = 0;
  *next = ParseFirstTableParam(link, &table, true);
  return table;
}

// A text parameter, or def when it is not passed.
VString OptionalName(runtimeq7Link* link, int32_t n, const VString& def) {
  // name starts as def, so def is the answer whenever GetStringOptParam does not replace it.
  VString name = def;
  GetStringOptParam(link, n, name);
  return name;
}

// The table of the form whose method runs the command; 0 outside a table form.
int16_t CallingFormTable(runtimeq7Link* link) {
  // Each step may be null: no block, no executing form, or a form with no table all give 0.
  VFormContext* form = link->fBlock ? link->fBlock->GetExecutingFormContext() : nullptr;
  VStrataTableProxy* table = form ? form->GetTable() : nullptr;
  return table ? int16_t(table->GetTableNumber()) : 0;
}

// A table reference at parameter 1 gives its number (next 2); otherwise 0 (next 1).
int16_t OptionalFirstTable(runtimeq7Link* link, int32_t* next) {
  *next = 1;
  int16_t table = 0;
  // A table number of 0 or less counts as no table and leaves *next at 1, so parameter 1 is then
  // read as the name.
  if (IsParamPassed(link, 1) && GetTableParam(link, 1, &table, false) && table > 0) {
    *next = 2;
    return table;
  }
  return 0;
}

// The table context of table in the calling process (made when needed), or null.
VDBTableContext* ProcessTableContext(runtimeq7Link* link, int16_t table) {
  VDBLanguageContext* context = GetLinkContext(link);
  VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
  // The true argument asks the base context to make the table context if it has none yet; a table
  // of 0 or less gets null without asking.
  return base && table > 0 ? base->GetTableContext(table, true) : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Sets

void do_createemptyset(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  // Returns without an error of its own when no table or no name is read.
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  RaiseSetError(link, ens_createemptyset(GetLinkContext(link), name, table));
}

void do_createset(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) return;
  // The current selection is passed together with the current record's number and its position in
  // that selection.
  int32_t position = context->GetCurrentSelectedRecordNumber();
  int32_t record = context->GetRecordNumber(position);
  RaiseSetError(link, ens_createset(GetLinkContext(link), name, table, context->GetStrataSelection(), record, position));
}

void do_isdedans(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  bool in = false;
  int16_t error = ens_isdedans_currentrecord(GetLinkContext(link), name, &in);
  // The result is set before any error is raised, so a failed lookup still returns false.
  returnBool(link, in);
  RaiseSetError(link, error);
}

void do_cardinal(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  // A missing set counts no record: the answer of the count is all a caller sees.
  int32_t count = 0;
  ens_cardinal(GetLinkContext(link), name, &count);
  returnLong(link, count);
}

void do_addtoset(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) return;
  int32_t record = context->GetCurrentLoadedRecordNumber();
  // No record loaded, or a new one without number yet: the record at the current position.
  if (record == -1 || record == -3) record = context->GetRecordNumber(context->GetCurrentSelectedRecordNumber());
  // Still negative after that, meaning no selected record either: nothing is added and no error is
  // raised.
  if (record < 0) return;
  // Only command number 119 passes true as the last argument; every other command reaching here
  // passes false.
  RaiseSetError(link, ens_addtoset(GetLinkContext(link), name, table, record, link->fCommandNumber == 119));
}

void do_copyset(runtimeq7Link* link) {
  VString source, destination;
  if (!GetStringParam(link, 1, source) || !GetStringParam(link, 2, destination)) return;
  RaiseSetError(link, ens_copyset(GetLinkContext(link), source, destination));
}

void do_useset(runtimeq7Link* link) {
  VString name = OptionalName(link, 1, VUserSet::Name);
  RaiseSetError(link, ens_useset(GetLinkContext(link), name, true, nullptr, nullptr));
}

void do_deleteset(runtimeq7Link* link) {
  VString name = OptionalName(link, 1, VUserSet::Name);
  int16_t error = ens_deleteset(GetLinkContext(link), name);
  // A missing set is not an error when deleting: kErrNoSet is dropped, and any other positive
  // answer is raised.
  if (error != kErrNoSet) RaiseSetError(link, error);
}

void do_melangeset(runtimeq7Link* link) {
  VString first, second, result;
  if (!GetStringParam(link, 1, first) || !GetStringParam(link, 2, second) || !GetStringParam(link, 3, result)) return;
  // The command number picks the operation: 121 is intersection, 122 is difference, and any other
  // number is union.
  int32_t operation = kNamedSet_Union;
  if (link->fCommandNumber == 121) operation = kNamedSet_Intersection;
  if (link->fCommandNumber == 122) operation = kNamedSet_Difference;
  RaiseSetError(link, ens_melange(GetLinkContext(link), operation, first, second, result));
}

// ------------------------------------------------------------------------------------------------
// Set files

void do_loadset(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  VFile* chosen = nullptr;
  RetainVFileParam_WithGetDialog(link, next + 1, SetFileKind(), false, &chosen, true, false);
  // Adopting takes over the retained file, so it is released on every return below.
  auto file = VRefPtr<VFile>::Adopt(chosen);
  // No file chosen, or a file that no longer exists, only sets OK to false; no error is raised.
  if (!file || !file->Exists()) {
    SetOKVariable(link, false);
    return;
  }
  VDBTableContext* context = link->GetTableContext(table);
  CStrataTable* engineTable = context ? context->GetStrataTable() : nullptr;
  auto set = VRefPtr<CStrataSet>::Adopt(engineTable ? engineTable->NewSet() : nullptr);
  int16_t error = set ? 0 : kErrMemory;
  // Given to ReadSetFile, which may replace it, and then passed to ens_createset as the set's
  // record argument.
  int32_t current = -1;
  if (set) {
    // The stream's own errors say less than the one raised below, which names the file.
    kelp::StErrorContextInstaller quiet(false);
    kelp::VFileStream stream(file.Get());
    if (stream.OpenReading() != kelp::VE_OK) {
      error = kErrFile;
    } else {
      error = ReadSetFile(stream, *set, &current);
      // Reached only after a successful open, and the stream is closed whether or not the read
      // failed.
      stream.CloseReading();
    }
  }
  if (error != 0) {
    procerr5(link->fBlock, kActionLoadSet, error, file.Get());
    SetOKVariable(link, false);
    return;
  }
  // OK is true only when storing answers 0; a negative answer sets OK false but raises nothing.
  int16_t stored = ens_createset(GetLinkContext(link), name, table, set.Get(), current, -1);
  RaiseSetError(link, stored);
  SetOKVariable(link, stored == 0);
}

void do_saveset(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  VFile* chosen = nullptr;
  // With parameter 2 the dialog gets that parameter's number; without it, an empty path is passed
  // instead.
  if (IsParamPassed(link, 2))
    RetainVFileParam_WithPutDialog(link, 2, SetFileKind(), false, &chosen);
  else
    RetainVFileParam_WithPutDialog(link, VString(), SetFileKind(), false, &chosen);
  auto file = VRefPtr<VFile>::Adopt(chosen);
  if (!file) {
    SetOKVariable(link, false);
    return;
  }
  VRefPtr<VNamedSet> set = ens_GetNamedSet(GetLinkContext(link), name);
  if (!set) {
    // Like the other set commands: a set that does not exist is an error, and nothing was saved.
    zsyntax(kErrNoSet, link);
    SetOKVariable(link, false);
    return;
  }
  int16_t error = 0;
  {
    // Errors from the folder and file calls stay quiet inside this block, and the installer ends
    // with the block, before procerr5 reports.
    kelp::StErrorContextInstaller quiet(false);
    VRefPtr<kelp::VFolder> folder = file->GetParent();
    if (!folder || !folder->Exists()) {
      error = kErrFolderMissing;
    } else {
      // The whole file is made first, then replaces the old one in one step: a save that fails
      // leaves the old file as it was.
      kelp::VMemoryStream stream;
      stream.OpenWriting();
      error = WriteSetFile(stream, *set);
      stream.CloseWriting();
      if (error == 0) {
        kelp::VError written = file->SetContent(std::string_view(
            reinterpret_cast<const char*>(stream.GetDataPtr()), size_t(stream.GetDataSize())));
        // An I/O failure maps to kErrFile; any other failure to replace the content maps to
        // kErrCannotCreate.
        if (written == kelp::VE_FILE_IO)
          error = kErrFile;
        else if (written != kelp::VE_OK)
          error = kErrCannotCreate;
      }
    }
  }
  if (error != 0) {
    procerr5(link->fBlock, kActionSaveSet, error, file.Get());
    SetOKVariable(link, false);
    return;
  }
  SetOKVariable(link, true);
}

// ------------------------------------------------------------------------------------------------
// Selections

void do_reducesel(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  if (table <= 0) return;
  int32_t count = GetLongParam(link, next);
  VDBTableContext* context = link->GetTableContext(table);
  if (!context) return;
  // A negative count is raised to 0 first, so it keeps no record.
  context->ReduceCurrentSelection(count < 0 ? 0 : count);
  // The first record of the reduced selection is made current afterwards.
  context->FirstRecord(0);
}

void do_copysel(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  // Any nonzero answer, negative ones included, is reported through procerr7, unlike the set
  // commands, which raise only positive answers.
  if (int16_t error = sel_creselect(GetLinkContext(link), name, table))
    procerr7(link->fBlock, kActionCopySelection, error);
}

void do_cutsel(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = TableParam(link, &next);
  VString name;
  if (table <= 0 || !GetStringParam(link, next, name)) return;
  if (int16_t error = sel_moveselect(GetLinkContext(link), name, table))
    procerr7(link->fBlock, kActionCopySelection, error);
}

void do_killsel(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  // Failures are reported under kActionClearSelection.
  if (int16_t error = sel_supselect(GetLinkContext(link), name)) procerr7(link->fBlock, kActionClearSelection, error);
}

void do_usesel(runtimeq7Link* link) {
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  if (int16_t error = sel_useselect(GetLinkContext(link), name, true))
    procerr7(link->fBlock, kActionUseSelection, error);
}

// ------------------------------------------------------------------------------------------------
// The user set

void do_CopyUserSet(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = OptionalFirstTable(link, &next);
  // Without a table argument the calling form's table is used. Outside a table form it stays 0,
  // ProcessTableContext then gives null, and OK becomes false.
  if (table == 0) table = CallingFormTable(link);
  VString name = OptionalName(link, next, VUserSet::Name);
  VDBTableContext* context = ProcessTableContext(link, table);
  VNamedSet* userSet = context ? context->GetUserSet(true) : nullptr;
  if (!userSet) {
    SetOKVariable(link, false);
    return;
  }
  // OK is true only when the copy into the named set answers 0.
  SetOKVariable(link, userSet->CopyToNamedSet(GetLinkContext(link), name) == 0);
}

void do_HighlightRecords(runtimeq7Link* link) {
  int32_t next = 1;
  int16_t table = OptionalFirstTable(link, &next);
  // Unlike do_CopyUserSet, the form's table is used only when parameter 1 is absent. A passed
  // parameter 1 that is not a table is read as the name and leaves table 0, so a set of any table
  // is accepted.
  if (table == 0 && !IsParamPassed(link, 1)) table = CallingFormTable(link);
  // A final * keeps the list where it is.
  bool keepScroll = false;
  VString name = VUserSet::Name;
  // Example: (table; "s"; *) gives next 2, name s and keepScroll true, while (*) alone keeps the
  // user set's name and sets keepScroll.
  if (IsParamPassed(link, next) && IsStarParam(link, next)) {
    keepScroll = true;
  } else if (IsParamPassed(link, next)) {
    if (!GetStringParam(link, next, name)) return;
    keepScroll = IsParamPassed(link, next + 1) && IsStarParam(link, next + 1);
  }
  VRefPtr<VNamedSet> set = ens_GetNamedSet(GetLinkContext(link), name);
  if (!set) {
    zsyntax(kErrNoSet, link);
    SetOKVariable(link, false);
    return;
  }
  // A table given as an argument or by the calling form must match the set's table; with table 0
  // the set's own table is used.
  if (table > 0 && table != set->GetTableNumber()) {
    zsyntax(kErrOtherTable, link);
    SetOKVariable(link, false);
    return;
  }
  VDBTableContext* context = ProcessTableContext(link, set->GetTableNumber());
  VNamedSet* userSet = context ? context->GetUserSet(true) : nullptr;
  bool copied = userSet && userSet->CopyFromNamedSet(set.Get());
  // The flag is set whenever the user set exists, even when the copy failed: 0 with a final *,
  // otherwise 1.
  if (userSet) userSet->SetUserSetFlag(keepScroll ? 0 : 1);
  SetOKVariable(link, copied);
}
