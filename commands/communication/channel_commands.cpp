// The channel commands: opening the process's channel on a serial port or a document, its time-out
// and character sets, packets of text or bytes up to a stop text or a count, the port's input buffer,
// and the list of the machine's serial lines.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "commands/communication/communication_commands.h"
#include "commands/communication/variable_transfer.h"
#include "commands/communication_channel.h"
#include "commands/file_manager.h"
#include "commands/serial_port.h"
#include "design/debugger/runtime_explorer.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/encoding_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

// Language errors of the channel and the actions their messages name (string group 91).
constexpr int16_t kErrNoChannel = -28;
constexpr int16_t kErrMemory = -108;
constexpr int16_t kErrUnknownCharSet = int16_t(-10512);
constexpr int16_t kSyntaxParameterCount = 7;
constexpr int16_t kSyntaxBadSelector = 48;
constexpr int32_t kActionOpen = 27;
constexpr int32_t kActionSerial = 52;
constexpr int32_t kActionCharSet = 129;

// The selectors of "Set channel" that open documents, and the one that only closes.
constexpr int32_t kDocumentAnyKind = 10;
constexpr int32_t kCloseOnly = 11;
constexpr int32_t kDocumentNewText = 12;
constexpr int32_t kDocumentText = 13;

// The character set the channel's texts use when none is set: UTF-8.
constexpr uint32_t kDefaultCharSet = 7;
// The first capacity of the stop-text reader's buffer.
constexpr size_t kPacketFirstCapacity = 4096;

// Selectors that open a serial port: the ten listed values plus the whole range 101 to 499;
// do_regle sends every one of them to VSerialPort::Create and needs exactly two parameters for
// them.
bool IsSerialSelector(int32_t s) {
  switch (s) {
    case 0: case 1: case 8: case 9: case 20: case 21: case 30: case 31: case 40: case 41: return true;
    default: return s >= 101 && s <= 499;
  }
}

// Answers false when the link has no context or no root, so the Unicode-only branches of the
// commands treat that case like a non-Unicode language.
bool IsUnicodeLanguage(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context && context->GetRoot() && context->GetRoot()->WithUnicodeLanguage();
}

// Parameter kinds that make do_recpack read up to a stop text; any other kind of that parameter is
// read as a byte count.
bool IsPacketStopText(uint8_t kind) {
  return kind == kCV_String || kind == kCV_Text || kind == kCV_FixedString || kind == kCV_Unicode;
}

// Opens the document path names (a dialog for an empty one) as the channel.
void OpenDocumentChannel(runtimeq7Link* link, int32_t selector, const VString& path) {
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::VFile* raw = nullptr;
  // The new-text selector asks with a put dialog limited to "TEXT"; the two other document
  // selectors use a get dialog, limited to "TEXT" only for kDocumentText and to no type for
  // kDocumentAnyKind.
  bool made = selector == kDocumentNewText
                  ? RetainVFileParam_WithPutDialog(link, path, VString("TEXT"), true, &raw)
                  : RetainVFileParam_WithGetDialog(link, path, selector == kDocumentText ? VString("TEXT") : VString(),
                                                   false, &raw, true);
  // Adopt takes over the reference the Retain call handed back, so the file is released on every
  // return below.
  auto file = VRefPtr<kelp::VFile>::Adopt(raw);
  if (!made || !file) {
    // A cancelled dialog; a text that names no file leaves the channel closed.
    SetOKVariable(link, !path.IsEmpty());
    return;
  }
  std::string system = kelp::GetSystemPath(file->GetPath());
  // Text documents always carry an extension.
  size_t name = system.find_last_of('/');
  // The dot is searched for only after the last slash, so a dot in a folder name does not count:
  // "/tmp/a.b/log" becomes "/tmp/a.b/log.txt", while kDocumentAnyKind keeps any name as given.
  if (selector != kDocumentAnyKind && system.find('.', name == std::string::npos ? 0 : name + 1) == std::string::npos) {
    system += ".txt";
  }
  kelp::VError error = kelp::VE_OK;
  auto document = VRefPtr<VQ7DocumentFile>::Adopt(VQ7DocumentFile::Open(system, selector == kDocumentNewText, &error));
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  if (!document || !files) {
    // When Open failed without setting an error, or the context has no file manager, VE_FILE_IO is
    // reported so a failure always raises a file error.
    ThrowFileErrorQ7IfNecessary(link->fBlock, kActionOpen, error == kelp::VE_OK ? kelp::VE_FILE_IO : error, file.Get());
    SetOKVariable(link, false);
    return;
  }
  // The channel keeps only the ID that AddFile returns; ChannelDocument and do_recpack find the
  // document again through that ID.
  context->SetChannelDocument(files->AddFile(document.Get()));
  SetOKVariable(link, true);
}

// The open document of the channel or of reference docref; null when there is none.
VQ7OpenDocument* ChannelDocument(runtimeq7Link* link, int32_t docref) {
  VDBLanguageContext* context = GetLinkContext(link);
  VQ7FileManager* files = context ? context->GetQ7FileManager() : nullptr;
  // A docref of 0 stands for no document and gives null without asking the file manager.
  return files && docref != 0 ? files->GetFileByID(docref) : nullptr;
}

// Text bytes in a character set, a leading byte-order mark of a Unicode set choosing the set it
// announces. False when they do not convert.
bool BytesToText(uint32_t charSet, const std::string& bytes, VString& text) {
  // A set of 0 means none was chosen and falls back to UTF-8; the BOM check may change the set and
  // returns how many leading bytes to skip before converting.
  kelp::sLONG set = kelp::sLONG(charSet == 0 ? kDefaultCharSet : charSet);
  kelp::VSize skip = GetBOMSizeIfUnicodeAndAdjustCharSet(&set, bytes.data(), bytes.size());
  text.Clear();
  return kelp::VTextConverters::ConvertToVString(set, bytes.data() + skip, bytes.size() - skip, text);
}

// Reads one byte of a packet: from document docref, else the serial port.
bool ReadPacketByte(runtimeq7Link* link, int32_t docref, uint8_t* byte) {
  // A document read succeeds only when exactly one byte came back, so the end of the document
  // stops a stop-text read.
  if (docref != 0) {
    int32_t read = 0;
    return gettab_file(link, docref, byte, 1, &read) && read == 1;
  }
  return gettab_serial(link, byte, 1);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Opening the channel, its time-out and character sets

void do_regle(runtimeq7Link* link) {
  closetrace();
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  // Whatever follows, the channel opened before is closed.
  CloseOpenedFile(context);
  context->SetSerialPort(nullptr);
  int32_t selector = GetLongParam(link, 1);
  if (IsSerialSelector(selector)) {
    // A serial open takes exactly the selector and a second longint, which is handed to
    // VSerialPort::Create with it.
    if (link->fParameterCount != 2) {
      zsyntax(kSyntaxParameterCount, link);
      SetOKVariable(link, false);
      return;
    }
    auto port = VRefPtr<VSerialPort>::Adopt(VSerialPort::Create(selector, GetLongParam(link, 2)));
    if (!port) {
      procerr7(link->fBlock, kActionOpen, kErrNoChannel);
      SetOKVariable(link, false);
      return;
    }
    context->SetSerialPort(port.Get());
    SetOKVariable(link, true);
    return;
  }
  // The previous channel was already closed above, so this selector only answers OK 1.
  if (selector == kCloseOnly) return SetOKVariable(link, true);
  if (selector == kDocumentAnyKind || selector == kDocumentNewText || selector == kDocumentText) {
    VString path;
    // The path is optional; without it the path stays empty and OpenDocumentChannel shows a
    // dialog.
    if (IsParamPassed(link, 2) && !GetStringParam(link, 2, path)) {
      SetOKVariable(link, false);
      return;
    }
    OpenDocumentChannel(link, selector, path);
    return;
  }
  zsyntax(kSyntaxBadSelector, link);
  SetOKVariable(link, false);
}

void do_timeout(runtimeq7Link* link) {
  // Clamping keeps the product in range: seconds are stored multiplied by 60, negative values
  // become 0, so 10 gives 600 and -5 gives 0.
  int32_t seconds = std::clamp(GetLongParam(link, 1), 0, INT32_MAX / 60);
  if (VDBLanguageContext* context = GetLinkContext(link)) context->SetChannelTimeout(seconds * 60);
}

void do_usefilter(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  int32_t direction = 0;
  // The direction is optional and defaults to 0, which sets the output set; any value of 1 or more
  // sets the input set.
  GetLongOptParam(link, 2, &direction);
  bool input = direction >= 1;
  uint32_t set = kDefaultCharSet;
  if (!IsStarParam(link, 1)) {
    VString name;
    if (!GetStringParam(link, 1, name)) return SetOKVariable(link, false);
    kelp::sLONG found = kelp::VTextConverters::GetCharSetFromName(name);
    // An unknown name raises -10512 even outside Unicode, because this check comes before the
    // Unicode one.
    if (found == kelp::VTC_UNKNOWN) {
      procerr7(link->fBlock, kActionCharSet, kErrUnknownCharSet);
      return SetOKVariable(link, false);
    }
    // Outside Unicode the channel's texts are the application's script: nothing to choose.
    if (!IsUnicodeLanguage(link)) return SetOKVariable(link, false);
    set = uint32_t(found);
  } else if (!IsUnicodeLanguage(link)) {
    return SetOKVariable(link, true);
  }
  if (input) context->SetInputCharSet(set);
  else context->SetOutputCharSet(set);
  SetOKVariable(link, true);
}

// ------------------------------------------------------------------------------------------------
// Packets

void do_envpack(runtimeq7Link* link) {
  // Two parameters: a document reference, then the packet.
  int32_t docref = 0;
  int32_t n = 1;
  // The first parameter counts as a document reference only when it is a time and a second
  // parameter follows; otherwise docref stays 0 and the packet is parameter 1.
  if (link->fParameterCount >= 2 && GetParamKind(link, 1) == kCV_Time) {
    docref = GetTimeParam(link, 1);
    n = 2;
  }
  if (GetParamKind(link, n) == kCV_Blob) {
    kelp::VMemoryBuffer bytes;
    bool read = GetBlobParam(link, n, bytes);
    // An empty BLOB succeeds without writing; a BLOB beyond INT32_MAX bytes fails because puttab
    // takes a 32-bit count.
    bool ok = read && (bytes.GetDataSize() == 0 ||
                       (bytes.GetDataSize() <= size_t(INT32_MAX) &&
                        puttab(docref, bytes.GetDataPtr(), int32_t(bytes.GetDataSize()), link)));
    return SetOKVariable(link, ok);
  }
  VString text;
  // An empty text, or any text outside Unicode, answers OK 0 and writes nothing.
  if (!GetStringParam(link, n, text) || text.IsEmpty() || !IsUnicodeLanguage(link)) {
    return SetOKVariable(link, false);
  }
  VDBLanguageContext* context = GetLinkContext(link);
  kelp::sLONG set = kelp::sLONG(context && context->GetOutputCharSet() ? context->GetOutputCharSet() : kDefaultCharSet);
  std::string bytes;
  if (!kelp::VTextConverters::ConvertFromVString(set, text, bytes) || bytes.size() > size_t(INT32_MAX)) {
    return SetOKVariable(link, false);
  }
  SetOKVariable(link, puttab(docref, bytes.data(), int32_t(bytes.size()), link));
}

void do_recpack(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  int32_t docref = 0;
  int32_t n = 1;
  // With three or more parameters the first is the document; otherwise the channel's document is
  // used, and 0 there makes the reads go to the serial port.
  if (link->fParameterCount >= 3) {
    docref = GetTimeParam(link, 1);
    n = 2;
  } else {
    docref = context->GetChannelDocument();
  }
  auto target = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, n, false));
  if (!target) return SetOKVariable(link, false);
  uint32_t charSet = context->GetInputCharSet() ? context->GetInputCharSet() : kDefaultCharSet;
  std::string bytes;
  bool ok = true;
  if (IsPacketStopText(GetParamKind(link, n + 1))) {
    VString stop;
    GetStringParam(link, n + 1, stop);
    std::string stopBytes;
    // A stop text that does not convert in the input set is matched by its UTF-8 bytes instead.
    if (!stop.IsEmpty() && !kelp::VTextConverters::ConvertFromVString(kelp::sLONG(charSet), stop, stopBytes)) {
      stopBytes = stop.ToUTF8();
    }
    // An empty stop text reads nothing and leaves OK 1 with an empty result.
    if (!stopBytes.empty()) {
      bytes.reserve(kPacketFirstCapacity);
      // A peer that never sends the stop text fills no more than one message may hold.
      int64_t limit = docref != 0 ? INT64_MAX : GetChannelMaxMessageSize();
      for (;;) {
        uint8_t byte = 0;
        // Reaching the limit or a failed read ends the loop with OK 0 but keeps the bytes already
        // read, so "abcEN" without "END" yields "abcEN".
        if (int64_t(bytes.size()) >= limit || !ReadPacketByte(link, docref, &byte)) {
          ok = false;
          break;
        }
        bytes += char(byte);
        // The tail is compared after every byte: with stop "END" and input "abcENDxyz", the match
        // comes after the sixth byte, the resize leaves "abc", and "xyz" remains unread.
        if (bytes.size() >= stopBytes.size() &&
            bytes.compare(bytes.size() - stopBytes.size(), stopBytes.size(), stopBytes) == 0) {
          bytes.resize(bytes.size() - stopBytes.size());
          break;
        }
      }
    }
  } else {
    int32_t count = GetLongParam(link, n + 1);
    if (docref != 0) {
      VQ7OpenDocument* document = ChannelDocument(link, docref);
      // What remains is size minus position, never below 0, and 0 when the document is gone; after
      // the read above, size 9 and position 6 leave 3, so a count of 3 reads "xyz".
      int64_t left = document ? std::max<int64_t>(0, document->GetSize() - document->GetPosition()) : 0;
      int32_t wanted = count < 0 ? count : int32_t(std::min<int64_t>(count, left));
      int32_t read = 0;
      if (wanted > 0) bytes.resize(size_t(wanted));
      // At least one byte must arrive, so a count at the document's end gives OK 0 and an empty
      // result.
      ok = gettab_file(link, docref, bytes.data(), wanted, &read) && read > 0;
      bytes.resize(ok ? size_t(read) : 0);
    } else if (count < 0 || count > GetChannelMaxMessageSize()) {
      ok = false;
    } else {
      try {
        bytes.resize(size_t(count));
      } catch (const std::bad_alloc&) {
        procerr7(link->fBlock, kActionSerial, kErrMemory);
        return SetOKVariable(link, false);
      }
      ok = gettab_serial(link, bytes.data(), count);
      if (!ok) bytes.clear();
    }
  }
  EDataSourceError error = kDS_OK;
  // A BLOB target takes the raw bytes; any other target gets them converted with the input set.
  if (target->GetValueKind() == kCV_Blob) {
    error = target->SetBlobData(bytes.data(), bytes.size());
  } else {
    VString text;
    // Bytes that do not convert give an empty text.
    if (!BytesToText(charSet, bytes, text)) {
      text.Clear();
      ok = false;
    }
    error = target->SetString(text);
  }
  // OK stays 1 only when it already was and the report of the data source error answers true.
  if (error != kDS_OK) ok = ReportDataSourceError(link->fBlock, error, target->GetValueKind(), false, 0) && ok;
  SetOKVariable(link, ok);
}

void do_recbuf(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  VSerialPort* port = context ? context->GetSerialPort() : nullptr;
  // Without an open serial port this raises -28 with the serial action.
  if (!port) {
    procerr7(link->fBlock, kActionSerial, kErrNoChannel);
    return SetOKVariable(link, false);
  }
  int32_t available = port->CountAvailableBytes();
  if (available < 0) return SetOKVariable(link, false);
  std::string bytes(size_t(available), '\0');
  // The string shrinks to the count Read returns, which may be fewer than were counted as
  // available.
  if (available > 0) bytes.resize(size_t(port->Read(bytes.data(), available)));
  // Outside Unicode the answer is OK 0 after the read, and nothing is stored.
  if (!IsUnicodeLanguage(link)) return SetOKVariable(link, false);
  VString text;
  uint32_t charSet = context->GetInputCharSet() ? context->GetInputCharSet() : kDefaultCharSet;
  // Bytes that do not convert store an empty text and answer OK 0.
  bool ok = BytesToText(charSet, bytes, text);
  if (!ok) text.Clear();
  auto target = VRefPtr<VDataSource>::Adopt(CreateDataSource(link, 1, false));
  if (!target) return SetOKVariable(link, false);
  EDataSourceError error = target->SetString(text);
  if (error != kDS_OK) ok = ReportDataSourceError(link->fBlock, error, kCV_Unicode, false, 0) && ok;
  SetOKVariable(link, ok);
}

// ------------------------------------------------------------------------------------------------
// The machine's lines

void do_GetSerialPortMapping(runtimeq7Link* link) {
  std::vector<std::string> lines = VSerialPort::GetSerialLines();
  std::vector<int32_t> indexes;
  // Array 1 gets each line's position in the list, 0 to count minus 1; array 2 gets the paths in
  // the same order.
  for (size_t i = 0; i < lines.size(); ++i) indexes.push_back(int32_t(i));
  if (!SetParam_ArrayLong(link, 1, indexes)) return SetOKVariable(link, false);
  VDataSource_array_link paths(link, 2);
  // The text array is emptied before the paths are appended one by one.
  if (!paths.ResizeForKindAndReport(0, kCV_Text, 0, true)) return SetOKVariable(link, false);
  for (const std::string& line : lines) {
    VString path;
    path.FromUTF8(line);
    if (!ReportDataSourceError(link->fBlock, paths.AddString(path), kCV_TextArray, false, 0)) {
      return SetOKVariable(link, false);
    }
  }
  // The final answer is the result of reporting what Flush returned.
  SetOKVariable(link, ReportDataSourceError(link->fBlock, paths.Flush(), kCV_TextArray, false, 0));
}
