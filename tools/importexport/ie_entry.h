// The doors into import and export for the rest of the system: the language's import and export
// commands and the menu commands run an import or an export through these, with or without the
// dialog, from an optional file and an optional settings bag, and get back the file's path.
#pragma once

#include <cstdint>

#include "platform/basalt/vstring.h"

namespace kelp {
class VFile;
class VValueBag;
}  // namespace kelp
class IE_Settings;
class VDBLanguageContext;

// Runs an import: the file (null: the bag's "file_path", else nothing without the dialog, the open
// dialog with it), the settings bag (in; with the dialog also out). virtualStructure makes the default
// fields the visible ones. outPath receives the file's path, emptied when the import failed. True when
// the import ran to its end.
bool DoImport(bool virtualStructure, VDBLanguageContext* context, kelp::VFile* file, kelp::VValueBag* bag,
              bool withDialog, kelp::VString& outPath);
// Runs an export of table (0: the bag's table) to file (null: the bag's "file_path", else the save
// dialog). An empty selection is no failure: the file then holds the format's empty export.
bool DoExport(bool virtualStructure, VDBLanguageContext* context, kelp::VFile* file, int16_t table,
              kelp::VValueBag* bag, bool withDialog, kelp::VString& outPath);
// The ODBC variants: there is no ODBC import or export; they do nothing and answer true.
bool DoImportODBC(bool virtualStructure, VDBLanguageContext* context, const kelp::VString* source,
                  kelp::VValueBag* bag, bool withDialog);
bool DoExportODBC(bool virtualStructure, VDBLanguageContext* context, const kelp::VString* source,
                  kelp::VValueBag* bag, bool withDialog);
// The older import and export commands: the current selection of table to or from a file of format
// (0 delimited text, 2 DIF, 3 SYLK) with the process's delimiters and character set, without
// settings. file null asks the file with the dialog. path receives the full path of the file used,
// emptied on failure or cancellation. An empty selection shows "no records to export" and still
// writes the format's empty export.
bool DoCmdExport(VDBLanguageContext* context, kelp::VFile* file, int16_t table, uint8_t format, kelp::VString& path);
// A file that does not exist, or that the format's engine does not recognise, answers false.
bool DoCmdImport(VDBLanguageContext* context, kelp::VFile* file, int16_t table, uint8_t format, kelp::VString& path);
// An empty bag gets a "text_settings" element with the process's field and record delimiters; a bag
// with anything in it is left alone.
void InitializeEmptyBagSettings(VDBLanguageContext* context, kelp::VValueBag* bag);

// The import and export dialog is not built yet: this stand-in takes its place and answers as a
// cancelled dialog (false), leaving the bag as it was.
class VIEDialogStandIn {
 public:
  static bool Show(VDBLanguageContext* context, bool importing, bool virtualStructure, kelp::VValueBag* bag);
  // How many times the stand-in was asked (tests).
  static int32_t GetShowCount();
};
