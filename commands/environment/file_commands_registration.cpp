// Registers the routines of the document, folder, clipboard and resource-file commands.
#include "commands/environment/file_command_support.h"
#include "language/syntax/definition/command_table.h"

// Runs from RegisterEnvironmentCommands, after that family's table, so it shares that function's
// once-at-start-up timing, before the language definition is built.
void RegisterFileCommands() {
  // The entries are laid out three to a row and in neither command-number nor declaration order.
  // One entry can serve several commands: do_opendoc is the routine of 264 open, 265 append and
  // 266 create. A routine declared in file_command_support.h but missing here is not registered by
  // this function.
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_VolumeList),         Q7_ROUTINE(do_VolumeAttributes),   Q7_ROUTINE(do_DirectoryList),
      Q7_ROUTINE(do_DocumentList),       Q7_ROUTINE(do_CreateDirectory),    Q7_ROUTINE(do_TestDocument),
      Q7_ROUTINE(do_GetFileSize),        Q7_ROUTINE(do_SetFileSize),        Q7_ROUTINE(do_GetFilePosition),
      Q7_ROUTINE(do_SetFilePosition),    Q7_ROUTINE(do_GetFileType),        Q7_ROUTINE(do_GetFileCreator),
      Q7_ROUTINE(do_SetFileType),        Q7_ROUTINE(do_SetFileCreator),     Q7_ROUTINE(do_MoveFile),
      Q7_ROUTINE(do_CopyFile),           Q7_ROUTINE(do_delfile),            Q7_ROUTINE(do_deletefolder),
      Q7_ROUTINE(do_createalias),        Q7_ROUTINE(do_resolvealias),       Q7_ROUTINE(do_RevealInFinder),
      Q7_ROUTINE(do_ConvertToPosixPath), Q7_ROUTINE(do_ConvertFromPosixPath), Q7_ROUTINE(do_PathToObject),
      Q7_ROUTINE(do_ObjectToPath),       Q7_ROUTINE(do_opendoc),            Q7_ROUTINE(do_closedocument),
      Q7_ROUTINE(do_DocumentToText),     Q7_ROUTINE(do_selectfolder),       Q7_ROUTINE(do_AddFileFilter),
      Q7_ROUTINE(do_TestClipboard),      Q7_ROUTINE(do_GetClipboard),       Q7_ROUTINE(do_ClearClipboard),
      Q7_ROUTINE(do_AppendClipboard),    Q7_ROUTINE(do_SetPictureToClipboard), Q7_ROUTINE(do_GetPictureFromClipboard),
      Q7_ROUTINE(do_SetTextToClipboard), Q7_ROUTINE(do_GetTextFromClipboard), Q7_ROUTINE(do_GetPasteboardDatasType),
      Q7_ROUTINE(do_SetFileToPasteboard), Q7_ROUTINE(do_GetFileFromPasteboard), Q7_ROUTINE(do_CallFocus),
      Q7_ROUTINE(do_GetDocumentAttributes), Q7_ROUTINE(do_SetDocumentAttributes),
      Q7_ROUTINE(do_OpenResourceFile),   Q7_ROUTINE(do_CloseResourceFile),  Q7_ROUTINE(do_ResourceTypeList),
      Q7_ROUTINE(do_ResourceList),       Q7_ROUTINE(do_GetPictureResource), Q7_ROUTINE(do_GetTextResource),
      Q7_ROUTINE(do_GetStringResource),  Q7_ROUTINE(do_GetResource),        Q7_ROUTINE(do_GetIndexedString),
      Q7_ROUTINE(do_StringListToArray),  Q7_ROUTINE(do_GetResName),         Q7_ROUTINE(do_GetResAttrs),
  };
  // The whole table is registered in a single call, the same way as the environment table.
  RegisterCommandRoutines(kRoutines);
}
