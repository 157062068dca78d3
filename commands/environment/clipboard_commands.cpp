// The clipboard commands: data by kind, pictures, text and file paths on the clipboard the process
// works with (a drag's own during a drop, else the public one), the kinds it holds, and the private
// command that sends an editing action to the focused object.
#include <string>
#include <vector>

#include "commands/environment/file_command_support.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/pigmo/vpicture.h"
#include "platform/vistra/vscrap.h"
#include "ui/window_parameters.h"

using kelp::VScrap;
using kelp::VString;

namespace {

// Answered by TestClipboard when there is no clipboard or no data of the kind asked for.
constexpr int32_t kNoSuchData = -102;
// TestClipboard treats this kind apart, asking whether a picture is present rather than measuring
// data.
const VString kPictureKind("4PCT");

}  // namespace

// Returns the size in bytes of the kind's data, or 0 when that data is empty. For the picture kind
// it returns 1 when a picture is present; otherwise, or with no clipboard, it returns kNoSuchData.
// When the kind parameter cannot be read, no value is returned.
void do_TestClipboard(runtimeq7Link* link) {
  VString kind;
  if (!GetStringParam(link, 1, kind)) return;
  VScrap* scrap = GetScrap();
  std::string data;
  if (!scrap) return returnLong(link, kNoSuchData);
  if (kind == kPictureKind) return returnLong(link, scrap->HasPicture() ? 1 : kNoSuchData);
  returnLong(link, scrap->GetData(kind, data) ? int32_t(data.size()) : kNoSuchData);
}

void do_GetClipboard(runtimeq7Link* link) {
  VString kind;
  if (!GetStringParam(link, 1, kind)) return SetOKVariable(link, false);
  VScrap* scrap = GetScrap();
  std::string data;
  // With no clipboard, data stays empty and the blob below is still assigned as empty.
  if (scrap) scrap->GetData(kind, data);
  bool assigned = SetBlobParam(link, 2, data.data(), int64_t(data.size()));
  // OK is false both when the blob could not be assigned and when the kind is absent or its data
  // is empty.
  SetOKVariable(link, assigned && !data.empty());
}

void do_ClearClipboard(runtimeq7Link* link) {
  VScrap* scrap = GetScrap();
  if (scrap) scrap->ClearAllData();
  // OK is false only when there is no clipboard.
  SetOKVariable(link, scrap != nullptr);
}

void do_AppendClipboard(runtimeq7Link* link) {
  VString kind;
  kelp::VMemoryBuffer bytes;
  if (!GetStringParam(link, 1, kind) || !GetBlobParam(link, 2, bytes)) return SetOKVariable(link, false);
  VScrap* scrap = GetScrap();
  if (!scrap) return SetOKVariable(link, false);
  // Data of a kind already there replaces the whole clipboard; a new kind joins the others.
  if (scrap->HasData(kind)) scrap->ClearAllData();
  scrap->PutData(kind, std::string_view(reinterpret_cast<const char*>(bytes.GetDataPtr()), bytes.GetDataSize()));
  SetOKVariable(link, true);
}

// Putting a picture first clears every kind already on the clipboard.
void do_SetPictureToClipboard(runtimeq7Link* link) {
  kelp::VPicture picture;
  VScrap* scrap = GetScrap();
  if (!GetVPictureParam(link, 1, picture) || !scrap) return SetOKVariable(link, false);
  scrap->ClearAllData();
  scrap->PutPicture(picture);
  SetOKVariable(link, true);
}

void do_GetPictureFromClipboard(runtimeq7Link* link) {
  kelp::VPicture picture;
  VScrap* scrap = GetScrap();
  bool taken = scrap && scrap->GetPicture(picture);
  // On failure the variable receives an empty picture rather than whatever GetPicture may have
  // left.
  if (!taken) picture = kelp::VPicture();
  SetVPictureParam(link, 1, picture);
  SetOKVariable(link, taken);
}

void do_SetTextToClipboard(runtimeq7Link* link) {
  VString text;
  VScrap* scrap = GetScrap();
  if (!GetStringParam(link, 1, text) || !scrap) return SetOKVariable(link, false);
  // Text replaces every kind already on the clipboard.
  scrap->ClearAllData();
  scrap->PutText(text, kelp::eCRM_NATIVE);
  SetOKVariable(link, true);
}

void do_GetTextFromClipboard(runtimeq7Link* link) {
  VString text;
  VScrap* scrap = GetScrap();
  bool found = scrap && scrap->GetText(text);
  SetOKVariable(link, found);
  // OK is set before the text is returned, and the text is empty when none was found.
  returnString(link, text);
}

// Fills three parallel lists from the clipboard; arrays 1 and 2 are always written, array 3 only
// when passed. Each array gets exactly as many entries as lists[0], padded with empty texts: with
// 3 kinds in lists[0] and 2 in lists[1], array 2's third entry is empty. A failure on any array
// stops with OK false, and with no clipboard the arrays are written empty and OK is false.
void do_GetPasteboardDatasType(runtimeq7Link* link) {
  std::vector<VString> lists[3];
  VScrap* scrap = GetScrap();
  if (scrap) scrap->GetAvailableKinds(lists[0], lists[1], lists[2]);
  int32_t count = IsParamPassed(link, 3) ? 3 : 2;
  for (int32_t k = 0; k < count; ++k) {
    TextArrayOut out(link, k + 1);
    if (!out.Ready()) return SetOKVariable(link, false);
    for (size_t i = 0; i < lists[0].size(); ++i) {
      if (!out.Append(i < lists[k].size() ? lists[k][i] : VString())) return SetOKVariable(link, false);
    }
  }
  SetOKVariable(link, scrap != nullptr);
}

void do_SetFileToPasteboard(runtimeq7Link* link) {
  // The parameter count is checked first so IsStarParam is only asked about a parameter that was
  // passed.
  bool add = link->fParameterCount >= 2 && IsStarParam(link, 2);
  VString text;
  if (!GetStringParam(link, 1, text)) return SetOKVariable(link, false);
  kelp::VFilePath path;
  // The language path is turned into a file path; a path that cannot be converted fails the
  // IsValid check below.
  GetVFilePathFromLanguagePath(link->GetDatabase(), text, path, false);
  VScrap* scrap = GetScrap();
  if (!path.IsValid() || !scrap) return SetOKVariable(link, false);
  // The star adds the file only when the clipboard already holds files; otherwise every kind is
  // cleared and this file stands alone.
  if (!(add && scrap->HasFiles())) scrap->ClearAllData();
  scrap->AddFile(path.GetPath());
  SetOKVariable(link, true);
}

void do_GetFileFromPasteboard(runtimeq7Link* link) {
  int32_t number = GetLongParam(link, 1);
  VScrap* scrap = GetScrap();
  std::vector<VString> files = scrap ? scrap->GetFiles() : std::vector<VString>();
  // Numbers are 1-based: with 2 files, 1 and 2 are valid, while 0, a negative number or 3 gives OK
  // false and an empty text.
  if (number < 1 || size_t(number) > files.size()) {
    SetOKVariable(link, false);
    return returnString(link, VString());
  }
  SetOKVariable(link, true);
  returnString(link, GetLanguagePathFromVFilePath(kelp::VFilePath(files[size_t(number) - 1])));
}

void do_CallFocus(runtimeq7Link* link) {
  // Without a display no window holds the keyboard focus, so no object of the process can act.
  VString action;
  // The action is read but does not change the result: the answer is false for any action.
  GetStringParam(link, 1, action);
  returnBool(link, false);
}
