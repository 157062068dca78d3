// What the document, folder, clipboard and resource-file commands share: their routines, the
// system path of a language path, and the file errors they raise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "language/runtime/runtime_link.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VFilePath;
}
class VDataSource_array_link;

// Numbered messages (string group 91) the file errors carry.
namespace file_messages {
constexpr int32_t kOpen = 56;
constexpr int32_t kAttributes = 75;  // attributes, size, type and creator
constexpr int32_t kCreateFolder = 103;
constexpr int32_t kNotFound = 104;
constexpr int32_t kMove = 109;
constexpr int32_t kCopyDelete = 110;
constexpr int32_t kUnknownCharSet = 129;
}  // namespace file_messages

// The legacy file codes the commands raise themselves.
namespace file_codes {
constexpr int16_t kNoSuchVolume = -35;
constexpr int16_t kBadName = -37;
constexpr int16_t kBadResourceFile = -38;
constexpr int16_t kNotFound = -43;
constexpr int16_t kPosition = -46;
constexpr int16_t kBusy = -47;
constexpr int16_t kFolderExists = -48;
constexpr int16_t kUnknownReference = -51;
constexpr int16_t kFolderNotFound = -120;
constexpr int16_t kUnknownDeleteMode = int16_t(-9852);
constexpr int16_t kUnknownCharSet = int16_t(-10512);
}  // namespace file_codes

// Raises the legacy file error of a system error (errno) with message index and the text.
void ThrowSystemFileErrorQ7(runtimeq7Link* link, int32_t index, int systemError, const kelp::VString& text);
// Whether parameter n was passed as a time value (a document reference).
bool IsDocumentReferenceParam(runtimeq7Link* link, int32_t n);

// A text array output parameter: emptied when made (resized to kind text array), filled by Append,
// written back when it goes.
class TextArrayOut {
 public:
  TextArrayOut(runtimeq7Link* link, int32_t n);
  ~TextArrayOut();
  TextArrayOut(const TextArrayOut&) = delete;
  TextArrayOut& operator=(const TextArrayOut&) = delete;
  // Whether the parameter could be emptied (an error was reported otherwise).
  bool Ready() const { return fReady; }
  // False, with the error reported, when the element cannot be added.
  bool Append(const kelp::VString& text);

 private:
  runtimeq7Link* fLink;
  std::unique_ptr<VDataSource_array_link> fArray;
  bool fReady;
};

// Registers the routines of the documents, folders, clipboard and resource files.
void RegisterFileCommands();

// The routines (number in the command table).
void do_VolumeList(runtimeq7Link* link);               // 471
void do_VolumeAttributes(runtimeq7Link* link);         // 472
void do_DirectoryList(runtimeq7Link* link);            // 473
void do_DocumentList(runtimeq7Link* link);             // 474
void do_CreateDirectory(runtimeq7Link* link);          // 475
void do_TestDocument(runtimeq7Link* link);             // 476
void do_GetDocumentAttributes(runtimeq7Link* link);    // 477
void do_SetDocumentAttributes(runtimeq7Link* link);    // 478
void do_GetFileSize(runtimeq7Link* link);              // 479
void do_SetFileSize(runtimeq7Link* link);              // 480
void do_GetFilePosition(runtimeq7Link* link);          // 481
void do_SetFilePosition(runtimeq7Link* link);          // 482
void do_GetFileType(runtimeq7Link* link);              // 528
void do_GetFileCreator(runtimeq7Link* link);           // 529
void do_SetFileType(runtimeq7Link* link);              // 530
void do_SetFileCreator(runtimeq7Link* link);           // 531
void do_MoveFile(runtimeq7Link* link);                 // 540
void do_CopyFile(runtimeq7Link* link);                 // 541
void do_delfile(runtimeq7Link* link);                  // 159
void do_deletefolder(runtimeq7Link* link);             // 693
void do_createalias(runtimeq7Link* link);              // 694
void do_resolvealias(runtimeq7Link* link);             // 695
void do_RevealInFinder(runtimeq7Link* link);           // 922
void do_ConvertToPosixPath(runtimeq7Link* link);       // 1106
void do_ConvertFromPosixPath(runtimeq7Link* link);     // 1107
void do_PathToObject(runtimeq7Link* link);             // 1547
void do_ObjectToPath(runtimeq7Link* link);             // 1548
void do_opendoc(runtimeq7Link* link);                  // 264 open, 265 append, 266 create
void do_closedocument(runtimeq7Link* link);            // 267
void do_DocumentToText(runtimeq7Link* link);           // 1236
void do_selectfolder(runtimeq7Link* link);             // 670
void do_AddFileFilter(runtimeq7Link* link);            // 366
void do_TestClipboard(runtimeq7Link* link);            // 400
void do_GetClipboard(runtimeq7Link* link);             // 401
void do_ClearClipboard(runtimeq7Link* link);           // 402
void do_AppendClipboard(runtimeq7Link* link);          // 403
void do_SetPictureToClipboard(runtimeq7Link* link);    // 521
void do_GetPictureFromClipboard(runtimeq7Link* link);  // 522
void do_SetTextToClipboard(runtimeq7Link* link);       // 523
void do_GetTextFromClipboard(runtimeq7Link* link);     // 524
void do_GetPasteboardDatasType(runtimeq7Link* link);   // 958
void do_SetFileToPasteboard(runtimeq7Link* link);      // 975
void do_GetFileFromPasteboard(runtimeq7Link* link);    // 976
void do_CallFocus(runtimeq7Link* link);                // private: sends an editing action to the focus
void do_OpenResourceFile(runtimeq7Link* link);         // 497
void do_CloseResourceFile(runtimeq7Link* link);        // 498
void do_ResourceTypeList(runtimeq7Link* link);         // 499
void do_ResourceList(runtimeq7Link* link);             // 500
void do_GetPictureResource(runtimeq7Link* link);       // 502
void do_GetTextResource(runtimeq7Link* link);          // 504
void do_GetStringResource(runtimeq7Link* link);        // 506
void do_GetResource(runtimeq7Link* link);              // 508
void do_GetIndexedString(runtimeq7Link* link);         // 510
void do_StringListToArray(runtimeq7Link* link);        // 511
void do_GetResName(runtimeq7Link* link);               // 513
void do_GetResAttrs(runtimeq7Link* link);              // 515
