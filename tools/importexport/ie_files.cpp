// Choosing the engine of a run and its file: the export file from a path, a file or the save dialog;
// the import file from a path or the open dialog, its engine from the file's kind or by probing.
#include <cstring>

#include "core/text/localization_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vtext_converters.h"
#include "tools/importexport/ie.h"
#include "tools/importexport/ie_field.h"
#include "tools/importexport/ie_settings.h"
#include "tools/importexport/dbf_ie.h"
#include "tools/importexport/dif_ie.h"
#include "tools/importexport/fxtext_ie.h"
#include "tools/importexport/q7_ie.h"
#include "tools/importexport/sylk_ie.h"
#include "tools/importexport/text_ie.h"
#include "tools/importexport/xml_ie.h"
#include "ui/file_dialogs.h"

using kelp::VString;

namespace {

// What a file's name says it holds.
enum class FileKind { kOwn, kDBF, kSYLK, kDIF, kXML, kPlainText, kOther };

// Tries the extensions in table order and answers the kind of the first one the file matches; a
// name with none of them answers kOther, which NewImportIE probes against every format.
FileKind KindOf(const kelp::VFile& file) {
  struct Entry {
    const char* extension;
    FileKind kind;
  };
  static const Entry kEntries[] = {
      {"q7ie", FileKind::kOwn}, {"dbf", FileKind::kDBF},        {"slk", FileKind::kSYLK},
      {"dif", FileKind::kDIF},  {"xml", FileKind::kXML},        {"txt", FileKind::kPlainText},
      {"text", FileKind::kPlainText}, {"csv", FileKind::kPlainText}, {"tsv", FileKind::kPlainText},
      {"tab", FileKind::kPlainText},
  };
  for (const Entry& entry : kEntries)
    if (file.MatchExtension(VString(entry.extension))) return entry.kind;
  return FileKind::kOther;
}

// Whether this system has an engine for format.
bool HasEngine(uint8_t format) {
  // These are the seven formats MakeIEForFormat builds. For any other format number the probe in
  // NewImportIE answers nullptr without building an engine.
  return format == kIEFormat_Text || format == kIEFormat_DIF || format == kIEFormat_SYLK || format == kIEFormat_Q7 ||
         format == kIEFormat_FixedText || format == kIEFormat_DBF ||
         format == kIEFormat_XML;
}

// The default character set of a format's files. SYLK files are in the system's own text set, which
// on this system is UTF-8.
VString DefaultEncoding(uint8_t format) {
  // DIF and DBF default to IBM437; SYLK and every other format fall through to the UTF-8 name.
  switch (format) {
    case kIEFormat_DIF:
    case kIEFormat_DBF: return VString("IBM437");
    case kIEFormat_SYLK:
    default: return kelp::VTextConverters::GetNameFromCharSet(kelp::VTC_UTF_8);
  }
}

}  // namespace

// The caller owns the new engine. A format number outside the seven answers nullptr.
IE* MakeIEForFormat(uint8_t format, IE_Settings* settings, VDBLanguageContext* context) {
  switch (format) {
    case kIEFormat_Text: return new TEXT_IE(context, settings);
    case kIEFormat_DIF: return new DIF_IE(context, settings);
    case kIEFormat_SYLK: return new SYLK_IE(context, settings);
    case kIEFormat_Q7: return new _Q7_IE(context, settings);
    case kIEFormat_FixedText: return new FxTEXT_IE(context, settings);
    case kIEFormat_DBF: return new DBF_IE(context, settings);
    case kIEFormat_XML: return new XML_IE(context, settings);
    default: return nullptr;
  }
}

// An engine is kept only when ReadHeader answers 0. Any other answer deletes it and gives nullptr,
// so a format that does not fit the file's header drops out of the probing.
IE* CreateImportEngine(uint8_t format, IE_Settings* settings, VDBLanguageContext* context) {
  IE* engine = MakeIEForFormat(format, settings, context);
  if (engine && engine->ReadHeader() != 0) {
    delete engine;
    return nullptr;
  }
  return engine;
}

// The old engine is dropped before anything else. A different file is retained before the held one
// is released, and the settings keep their own reference.
bool IE_Settings::NewIEForFormat(VDBLanguageContext* context, kelp::VFile* file, uint8_t format) {
  SetIE(nullptr);
  if (file != fFile) {
    if (file) file->Retain();
    if (fFile) fFile->Release();
    fFile = file;
  }
  // With a null file the stored path stays as it was.
  if (fFile) fFilePath = fFile->GetPath().GetPath();
  fFormat = format;
  IE* engine = MakeIEForFormat(format, this, context);
  SetIE(engine);
  return engine != nullptr;
}

IE* IE_Settings::NewImportIE(VDBLanguageContext* context, bool interactive) {
  if (!fFile) return nullptr;
  FileKind kind = KindOf(*fFile);
  // Probing a format: nullptr when no engine exists for it, otherwise an engine only if it reads
  // the file's header.
  auto probe = [&](uint8_t format) { return HasEngine(format) ? CreateImportEngine(format, this, context) : nullptr; };
  // A file of a format's own kind gets that format's engine only; a kind whose engine this system does
  // not have yet is probed like any other file.
  uint8_t own = 255;
  // 255 means the file's name gives no format of its own.
  switch (kind) {
    case FileKind::kOwn: own = kIEFormat_Q7; break;
    case FileKind::kDBF: own = kIEFormat_DBF; break;
    case FileKind::kSYLK: own = kIEFormat_SYLK; break;
    case FileKind::kDIF: own = kIEFormat_DIF; break;
    case FileKind::kXML: own = kIEFormat_XML; break;
    default: break;
  }
  // A file of its own kind is tried with that one format only. If its header does not read, the
  // answer is nullptr and no other format is tried.
  if (own != 255 && HasEngine(own)) return probe(own);
  if (kind == FileKind::kPlainText) {
    // An interactive run that already chose text goes straight to the text engine.
    if (interactive && fFormat == kIEFormat_Text) return probe(kIEFormat_Text);
    // XML is probed with its error reports off, so a plain text file that is not XML raises no XML
    // alert; reporting is turned back on whatever the probe answered.
    fReportXMLErrors = false;
    IE* engine = probe(kIEFormat_XML);
    fReportXMLErrors = true;
    if (!engine) engine = probe(kIEFormat_SYLK);
    if (!engine) engine = probe(kIEFormat_Text);
    if (engine) return engine;
    // Fixed text is probed with the first delimiter byte cleared, so it sees no field delimiter.
    // When fixed text is the chosen format its answer is returned with the delimiter left cleared,
    // even a nullptr; otherwise the delimiter is restored for the last text probe.
    IE_Delimiter field = fFieldDelimiter;
    fFieldDelimiter[0] = 0;
    if (fFormat == kIEFormat_FixedText) return probe(kIEFormat_FixedText);
    fFieldDelimiter = field;
    return probe(kIEFormat_Text);
  }
  // Any other file is tried as SYLK, DIF, DBF, the own format and XML, in that order; the first
  // engine whose header reads wins.
  for (uint8_t format : {kIEFormat_SYLK, kIEFormat_DIF, kIEFormat_DBF, kIEFormat_Q7, kIEFormat_XML})
    if (IE* engine = probe(format)) return engine;
  // As a last resort fixed text is tried without a field delimiter. If it reads, the cleared
  // delimiter stays in the settings; if not, the delimiter is restored and text is tried.
  IE_Delimiter field = fFieldDelimiter;
  fFieldDelimiter[0] = 0;
  if (IE* engine = probe(kIEFormat_FixedText)) return engine;
  fFieldDelimiter = field;
  return probe(kIEFormat_Text);
}

bool IE_Settings::OpenImportIE(VDBLanguageContext* context, kelp::VFile* file, bool interactive) {
  if (!file) return false;
  if (file->Exists()) {
    if (file != fFile) {
      file->Retain();
      if (fFile) fFile->Release();
      fFile = file;
    }
    fFilePath = file->GetPath().GetPath();
  } else {
    // For a missing file a non-interactive call just fails. An interactive one raises the alert
    // and goes on probing with the settings' current file, which is left unchanged.
    if (!interactive) return false;
    IE_Alert(kIEAlert_ImportFileNotRead, kelp::VE_FILE_NOT_FOUND, file->GetPath().GetPath());
  }
  // The stream field list is reset and the old engine dropped before the new one is looked for.
  InitStreamFieldList();
  SetIE(nullptr);
  IE* engine = NewImportIE(context, interactive);
  SetIE(engine);
  if (!engine) {
    if (interactive) IE_Alert(kIEAlert_ImportFileNotRead, kelp::VE_OK, VString());
    return false;
  }
  // The format becomes that of the engine actually built, which can differ from the one the
  // settings held before.
  fFormat = engine->GetKind();
  // Only a non-interactive open resets the character set, to the default of the found format.
  if (!interactive) fEncoding = DefaultEncoding(fFormat);
  engine->BuildCurrentRecord();
  return true;
}

IE* IE_Settings::GetImportIE(VDBLanguageContext* context) {
  VGetFileDialog dialog;
  VFileDialogFilter filter;
  for (const char* kind : {"public.data", "public.plain-text", "public.xml", "q7ie", "dbf", "slk", "dif"})
    filter.AddFileKind(VString(kind));
  dialog.SetFilter(filter);
  // RunAndRetainFile hands over a reference that Adopt takes and releases on return; OpenImportIE
  // retains its own. The open is non-interactive, so no alerts are raised.
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(dialog.RunAndRetainFile());
  if (!file) return nullptr;
  return OpenImportIE(context, file.Get(), false) ? fIE : nullptr;
}

IE* IE_Settings::GetExportIE(VDBLanguageContext* context) {
  // The base engine is made on first call; an engine already held is answered whatever its kind.
  if (!fIE) fIE = new IE(context, this);
  return fIE;
}

void IE_Settings::ChangeIE(uint8_t format) {
  if (format != kIEFormat_Text && format != kIEFormat_FixedText && format != kIEFormat_XML) return;
  // The language context is taken from the old engine before that engine is dropped; with no
  // engine it is null.
  VDBLanguageContext* context = fIE ? fIE->GetLanguageContext() : nullptr;
  InitStreamFieldList();
  SetIE(nullptr);
  fFormat = format;
  IE* engine = MakeIEForFormat(format, this, context);
  SetIE(engine);
  // The engine is kept whatever ReadHeader answers.
  if (engine) engine->ReadHeader();
}

bool IE_Settings::GetExportFile(const VString& path) {
  if (path.IsEmpty()) return false;
  // The settings take the new file's only reference and release the one they held before.
  auto* file = new kelp::VFile(kelp::VFilePath(path));
  if (fFile) fFile->Release();
  fFile = file;
  // When the file's path comes back empty, the given text is kept as the path.
  fFilePath = file->GetPath().GetPath().IsEmpty() ? path : file->GetPath().GetPath();
  return true;
}

bool IE_Settings::GetExportFile(kelp::VFile* file) {
  if (!file) return false;
  if (file != fFile) {
    file->Retain();
    if (fFile) fFile->Release();
    fFile = file;
  }
  fFilePath = file->GetPath().GetPath();
  return true;
}

bool IE_Settings::GetExportFileWithDialog(VWindowRecord* window) {
  // The dialog's file is adopted here, and GetExportFile retains its own reference. A cancelled
  // dialog answers false.
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(RunIEPutFileDialog(fFormat, window));
  return file && GetExportFile(file.Get());
}

// The localized "My Export" with the format's extension; text, fixed text and every other format
// get ".txt".
VString IEExportDefaultName(uint8_t format) {
  const char* extension = ".txt";
  switch (format) {
    case kIEFormat_DIF: extension = ".dif"; break;
    case kIEFormat_SYLK: extension = ".slk"; break;
    case kIEFormat_DBF: extension = ".dbf"; break;
    case kIEFormat_Q7: extension = ".q7ie"; break;
    case kIEFormat_XML: extension = ".xml"; break;
    default: break;
  }
  VString name;
  LocalizeQ7String("My Export", name);
  name.AppendUTF8(extension);
  return name;
}

// The caller owns the returned file. A cancelled dialog, or a path that is not a file, answers
// nullptr.
kelp::VFile* RunIEPutFileDialog(uint8_t format, VWindowRecord* window) {
  VFileDialogFilter filter;
  switch (format) {
    case kIEFormat_DIF: filter.AddFileKind(VString("dif")); break;
    case kIEFormat_SYLK: filter.AddFileKind(VString("slk")); break;
    case kIEFormat_DBF: filter.AddFileKind(VString("dbf")); break;
    case kIEFormat_Q7: filter.AddFileKind(VString("q7ie")); break;
    case kIEFormat_XML:
      filter.AddFileKind(VString("public.xml"));
      filter.AddFileKind(VString("public.text"));
      break;
    default: filter.AddFileKind(VString("public.plain-text"));
  }
  VPutFileDialog dialog;
  dialog.SetFilter(filter);
  dialog.SetDefaultName(IEExportDefaultName(format));
  dialog.SetParentWindow(window);
  kelp::VFilePath path;
  if (!dialog.RunAndGetFilePath(path) || !path.IsFile()) return nullptr;
  return new kelp::VFile(path);
}

// The stored path is kept; only the file reference goes.
void IE_Settings::CloseImportFile() {
  if (fFile) fFile->Release();
  fFile = nullptr;
}

// Import and export share the one file slot of the settings.
void IE_Settings::CloseExportFile() { CloseImportFile(); }

void IE_Settings::GetPath(VString& out) const {
  out.Clear();
  if (fFile) out = fFile->GetPath().GetPath();
}
