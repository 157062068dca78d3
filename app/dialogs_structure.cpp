// The structure of the dialogs database, made from its text sources.
#include "app/dialogs_structure.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/text/mac_text.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "language/runtime/error_dialog.h"
#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstring.h"
#include "structure/method_list.h"
#include "structure/product_version.h"
#include "structure/pseudo_res_strata.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/tips_manager.h"

using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;
namespace fs = std::filesystem;

namespace {

// Part of the digest: a change of the way the sources are read, or of the program, makes the
// structure again.
constexpr char kSourcesFormat[] = "dialq7 sources 1";
// Kept in the package folder beside the structure, holding the digest and a newline; without it
// the structure is made again.
constexpr char kDigestFileName[] = "Sources.digest";
constexpr char kPackageName[] = "dialq7.q7base";
constexpr char kStructureName[] = "dialq7.Q7B";
// These limits are checked both on the character count and on the length once converted to the
// application's script.
constexpr int kMethodNameBytes = 31;
constexpr int kTipNameBytes = 15;
constexpr int kTipTextBytes = 255;

// One source text; readable is false when it could not be read, and bytes are then empty, but the
// text still counts in the digest.
struct SourceText {
  std::string relative;  // "Methods/Name.txt"
  fs::path path;
  std::string bytes;
  bool readable = true;
};

fs::path ToPath(const VFilePath& path) { return fs::path(path.GetPath().ToUTF8()); }
VFilePath ToFilePath(const fs::path& path) { return VFilePath(VString(path.string())); }

// The ".txt" files of folder/sub in name order (none when the folder is missing).
std::vector<SourceText> ListTexts(const fs::path& folder, const char* sub) {
  std::vector<SourceText> texts;
  std::error_code error;
  // The error_code overloads turn a missing folder or a failing entry into an empty or shorter
  // list instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder / sub, error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".txt") continue;
    texts.push_back({std::string(sub) + "/" + entry.path().filename().string(), entry.path(), {}});
  }
  // Sorting by relative name makes the digest and the method numbers independent of the
  // directory's order.
  std::sort(texts.begin(), texts.end(), [](const SourceText& a, const SourceText& b) { return a.relative < b.relative; });
  return texts;
}

// One 64-bit FNV-1a step per byte with the FNV prime; Digest starts from the FNV offset basis.
uint64_t Mix(uint64_t hash, const std::string& bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
  return (hash ^ 0xff) * 0x100000001b3ull;  // a separator no byte sequence can stand for alone
}

std::string Digest(const std::vector<SourceText>& texts) {
  uint64_t hash = 0xcbf29ce484222325ull;
  hash = Mix(hash, kSourcesFormat);
  hash = Mix(hash, Q7_PRODUCT_VERSION);
  for (const SourceText& text : texts) {
    hash = Mix(hash, text.relative);
    // The size goes in before the content, so moving bytes from one text into the next changes the
    // hash.
    hash = Mix(hash, std::to_string(text.bytes.size()));
    hash = Mix(hash, text.bytes);
  }
  char hex[17];
  // Sixteen zero-padded hex digits; hex has room for the terminator.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The lines of a text, without carriage returns and trailing empty lines.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : bytes) {
    // Dropping every carriage return makes "\r\n" line ends read as "\n".
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // The last line counts even without a final newline; e.g. "a\nb\n\n" gives {"a", "b"}, and an
  // empty text gives no lines.
  lines.push_back(line);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The length in the application's script of text converted into a buffer of 256 bytes.
int ScriptLength(const VString& text, unsigned char (&buffer)[256]) {
  VStringToMacPString(text, buffer, 256);
  // The first byte of the converted buffer is its length, so the result is at most 255.
  return buffer[0];
}

struct Method {
  VString name;
  VString code;  // lines separated by carriage returns
};

struct Tip {
  int16_t number;
  // Both are length-prefixed: byte 0 is the length, as the conversion fills them.
  unsigned char name[256];
  unsigned char text[256];
};

// Reads a method text; false with the reason.
bool TakeMethod(const SourceText& source, Method& method, std::string& reason) {
  std::string stem = source.path.stem().string();
  method.name.FromUTF8(stem);
  unsigned char buffer[256];
  // Each comma expression sets the reason and returns false in one statement.
  if (stem.empty() || !kelp::IsValidUTF8(stem)) return reason = "the file's name is no method name", false;
  if (method.name.GetLength() > kMethodNameBytes || ScriptLength(method.name, buffer) > kMethodNameBytes)
    return reason = "a method name has at most 31 characters", false;
  if (!kelp::IsValidUTF8(source.bytes)) return reason = "the text is not UTF-8", false;
  std::vector<std::string> lines = Lines(source.bytes);
  if (!lines.empty()) {
    size_t start = lines.front().find_first_not_of(" \t");
    // Only a first line that starts, after spaces and tabs, with the 13 characters "//%attributes"
    // is dropped; the rest is code.
    if (start != std::string::npos && lines.front().compare(start, 13, "//%attributes") == 0) lines.erase(lines.begin());
  }
  std::string code;
  for (size_t i = 0; i < lines.size(); ++i) code += (i ? "\r" : "") + lines[i];
  method.code.FromUTF8(code);
  return true;
}

// Reads a tip text; false with the reason.
bool TakeTip(const SourceText& source, Tip& tip, std::string& reason) {
  std::string stem = source.path.stem().string();
  // At most five digits keeps std::stoi within int; e.g. "00042" is tip 42, while "40000" and "0"
  // are refused.
  if (stem.empty() || stem.size() > 5 || stem.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(stem) < 1 || std::stoi(stem) > 32767)
    return reason = "a tip's file is named by its number, from 1 to 32767", false;
  tip.number = int16_t(std::stoi(stem));
  if (!kelp::IsValidUTF8(source.bytes)) return reason = "the text is not UTF-8", false;
  std::vector<std::string> lines = Lines(source.bytes);
  if (lines.empty() || lines.front().empty()) return reason = "the first line, the tip's name, is empty", false;
  VString name, text;
  name.FromUTF8(lines.front());
  std::string body;
  // The text starts at the second line, with lines joined by carriage returns.
  for (size_t i = 1; i < lines.size(); ++i) body += (i > 1 ? "\r" : "") + lines[i];
  text.FromUTF8(body);
  if (name.GetLength() > kTipNameBytes || ScriptLength(name, tip.name) > kTipNameBytes)
    return reason = "a tip's name has at most 15 characters", false;
  // The text is checked by character count only, then converted into tip.text, whose length byte
  // is what gets written.
  if (text.GetLength() > kTipTextBytes) return reason = "a tip's text has at most 255 characters", false;
  ScriptLength(text, tip.text);
  return true;
}

// Writes the structure at file from the methods and tips taken; false with the reason.
bool WriteStructure(const fs::path& file, const std::vector<Method>& methods, const std::vector<Tip>& tips,
                    std::string& reason) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!manager) return reason = "the engine is not there", false;
  auto structureFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(ToFilePath(file)));
  kelp::VError error = kelp::VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(manager->CreateBase(structureFile.Get(), 2, nullptr, &error));
  if (!base) return reason = "the structure file could not be made", false;
  bool written = true;
  {
    // A database object over the new structure knows the method names while the texts are tokenized.
    auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    database->OpenStructure(base.Get());
    CPseudoResContainer* container = database->OpenResources(base.Get(), false);
    VQ7Database* previous = VQ7Database::GetApplicationDatabase();
    // The block has no return, so every path reaches the restoring of the previous application
    // database below.
    VQ7Database::SetApplicationDatabase(database.Get());
    // With no container, written stays false, and each later step tests written first, so
    // container is never used while null.
    if (!container) written = false, reason = "the design resources could not be made";
    for (size_t i = 0; written && i < methods.size(); ++i) {
      procrec record;
      std::memset(&record, 0, sizeof record);
      SetProcrecName(record, methods[i].name);
      // Methods are numbered from 1 in name order; each one's tokens are written under the same
      // number.
      if (!database->GetMethodList()->AddMethodWithLegacyInfo(int32_t(i + 1), record, nullptr))
        written = false, reason = "the method list could not be written";
    }
    // A second pass, after every name is in the list, so any method's code may name any other
    // method.
    for (size_t i = 0; written && i < methods.size(); ++i) {
      auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database.Get(), nullptr, false, nullptr, methods[i].code));
      if (!tokens || tokens->WriteResource(database.Get(), int32_t(i + 1)) != 0)
        written = false, reason = "the code of the method \"" + methods[i].name.ToUTF8() + "\" could not be written";
    }
    if (written) {
      std::vector<uint8_t> list;
      database->GetMethodList()->GetResourceData(list);
      // The list resource is written only after every method's tokens were.
      if (container->AddResData(list.data(), int32_t(list.size()), VMethodList_resource::kResType, 0, nullptr, nullptr, true) != 0)
        written = false, reason = "the method list could not be written";
    }
    // The tips: an index of 18-byte entries (name, number in host order) and one text each.
    std::vector<char> index(tips.size() * kHelpTipEntrySize, 0);
    for (size_t i = 0; written && i < tips.size(); ++i) {
      char* entry = index.data() + i * kHelpTipEntrySize;
      // The name goes at offset 0 (its length byte and at most 15 bytes, so 16 at most) and the
      // number at offset 16.
      std::memcpy(entry, tips[i].name, size_t(tips[i].name[0]) + 1);
      std::memcpy(entry + 16, &tips[i].number, 2);
      // Each tip's text is its own resource, identified by the tip's number.
      if (container->AddResData(tips[i].text, int32_t(tips[i].text[0]) + 1, kHelpTipTextResType, tips[i].number,
                                nullptr, nullptr, true) != 0)
        written = false, reason = "a tip could not be written";
    }
    if (written && container->AddResData(index.data(), int32_t(index.size()), kHelpTipsIndexResType, 0, nullptr,
                                         nullptr, true) != 0)
      written = false, reason = "the tips' index could not be written";
    VQ7Database::SetApplicationDatabase(previous);
  }
  // Forget hands the base's reference to CloseAndRelease; a close failure replaces the reason only
  // when nothing failed before, so the first reason is kept.
  if (base.Forget()->CloseAndRelease(true) != kelp::VE_OK && written)
    written = false, reason = "the structure could not be closed";
  return written;
}

bool WriteDigest(const fs::path& file, const std::string& digest) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // The newline matches the comparison PrepareDialogsStructure makes when it reads the digest
  // back.
  out << digest << "\n";
  return bool(out.flush());
}

}  // namespace

void ReportDialogsStructureError(const std::string& reason, const VFilePath& path) {
  {
    // The inner block ends the error object before the dialog is shown, with its three parameters
    // set.
    kelp::StThrowError error(kelp::MakeVError(kelp::kCOMPONENT_KELP, 2));
    error.SetParameter(VString("database_name"), VString("dialq7"));
    error.SetParameter(VString("path"), path.GetPath());
    error.SetParameter(VString("reason"), VString(reason));
  }
  // Each is shown at once: the error dialog shows the newest of the errors gathered.
  DisplayErrorDialog(nullptr);
}

void ForgetDialogsStructure(const VFilePath& structure) {
  std::error_code error;
  // Errors are ignored; with the digest gone, the next preparation finds no match and makes the
  // structure again.
  if (!structure.IsEmpty()) fs::remove(ToPath(structure).parent_path() / kDigestFileName, error);
}

VFilePath GetDialogsSourcesFolder(const VFilePath& resourcesFolder) {
  if (resourcesFolder.IsEmpty()) return {};
  VFilePath sources = resourcesFolder;
  // Both steps must succeed, giving resources/Dialogs/Source; otherwise the path is empty.
  if (!sources.ToSubFolder(VString("Dialogs")) || !sources.ToSubFolder(VString("Source"))) return {};
  return sources;
}

VFilePath GetDialogsStructurePlace(const VFilePath& cachesFolder) {
  if (cachesFolder.IsEmpty()) return {};
  // The same place that PrepareDialogsStructure builds from the caches folder.
  return ToFilePath(ToPath(cachesFolder) / "Dialogs" / kPackageName / kStructureName);
}

VFilePath PrepareDialogsStructure(const VFilePath& sources, const VFilePath& cachesFolder) {
  std::error_code error;
  fs::path sourceFolder = sources.IsEmpty() ? fs::path() : ToPath(sources);
  // A missing sources path, or one that is not a folder, is reported with the path as given.
  if (sourceFolder.empty() || !fs::is_directory(sourceFolder, error)) {
    ReportDialogsStructureError("the sources of the dialogs database are missing", sources);
    return {};
  }
  if (cachesFolder.IsEmpty()) {
    ReportDialogsStructureError("there is no caches folder to make the dialogs database in", cachesFolder);
    return {};
  }
  std::vector<SourceText> methodTexts = ListTexts(sourceFolder, "Methods");
  std::vector<SourceText> tipTexts = ListTexts(sourceFolder, "Tips");
  std::vector<SourceText> all;
  for (auto* texts : {&methodTexts, &tipTexts})
    for (SourceText& text : *texts) {
      // An unreadable text keeps empty bytes yet stays in the digest, so the digest changes once
      // it becomes readable.
      text.readable = kelp::ReadWholeFile(text.path.string(), text.bytes);
      if (!text.readable) text.bytes.clear();
      all.push_back(text);
    }
  // Method texts come before tip texts in the digest.
  const std::string digest = Digest(all);

  fs::path dialogs = ToPath(cachesFolder) / "Dialogs";
  fs::path package = dialogs / kPackageName;
  fs::path structure = package / kStructureName;
  std::string kept;
  // Reused only when the structure file exists and the kept digest equals this one followed by a
  // newline.
  if (fs::is_regular_file(structure, error) && kelp::ReadWholeFile((package / kDigestFileName).string(), kept) && kept == digest + "\n")
    return ToFilePath(structure);

  // The texts taken; one that cannot be is told, and the others are taken all the same.
  std::vector<Method> methods;
  std::vector<Tip> tips;
  for (const SourceText& text : methodTexts) {
    Method method;
    std::string reason;
    if (!text.readable) reason = "the text cannot be read";
    // The unreadable reason is set just before, and the short-circuit then skips TakeMethod.
    if (!text.readable || !TakeMethod(text, method, reason)) {
      ReportDialogsStructureError(reason, ToFilePath(text.path));
      continue;
    }
    methods.push_back(std::move(method));
  }
  for (const SourceText& text : tipTexts) {
    // Value-initialized so the unused bytes of the buffers are zero.
    Tip tip{};
    std::string reason;
    if (!text.readable) reason = "the text cannot be read";
    if (!text.readable || !TakeTip(text, tip, reason)) {
      ReportDialogsStructureError(reason, ToFilePath(text.path));
      continue;
    }
    tips.push_back(tip);
  }

  // Made beside the one in place, then put in its place.
  fs::path fresh = dialogs / (std::string(kPackageName) + ".new-" + std::to_string(getpid()));
  fs::path old = dialogs / (std::string(kPackageName) + ".old-" + std::to_string(getpid()));
  // Leftovers of an earlier run with the same process id are removed first.
  fs::remove_all(fresh, error);
  std::string reason;
  bool made = fs::create_directories(fresh, error) && WriteStructure(fresh / kStructureName, methods, tips, reason);
  if (made && !WriteDigest(fresh / kDigestFileName, digest)) made = false, reason = "the digest could not be written";
  if (!made) {
    fs::remove_all(fresh, error);
    // An empty reason means create_directories failed before WriteStructure ran.
    ReportDialogsStructureError(reason.empty() ? "the folder could not be made" : reason, ToFilePath(fresh));
    return {};
  }
  fs::remove_all(old, error);
  std::error_code moved;
  // The old package is moved aside first; if that rename fails, moved holds the error and the next
  // rename is skipped. With no package yet, moved stays clear and the fresh folder is simply
  // renamed.
  if (fs::exists(package, error)) fs::rename(package, old, moved);
  if (!moved) fs::rename(fresh, package, moved);
  fs::remove_all(old, error);
  // moved is set only when a rename failed; the fresh folder is then dropped, and the structure at
  // the place is used if there is one.
  if (moved) {
    // Another start put its own in place meanwhile: that one serves.
    fs::remove_all(fresh, error);
    if (!fs::is_regular_file(structure, error)) {
      ReportDialogsStructureError("the structure could not be put in place", ToFilePath(structure));
      return {};
    }
  }
  return ToFilePath(structure);
}
