// The file kinds table: the file-name extension and the type identifier of every document kind of the
// program, the log folder's name and the default data file's folder and name, with the helpers that
// recognise a document by kind and build the default data file's path.
//
// No other part spells an extension or an identifier: it names the constant. Extensions are stored
// without the leading point, in the letter case shown. Every constant is a compile-time text (it
// converts to a kelp::VString where one is wanted), so it may be read from any thread and from other
// static initialisers, with no dependence on the order of static initialisation.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "core/text/vendor_domain.h"

namespace kelp {
class VFilePath;
class VString;
}  // namespace kelp

namespace file_kinds_detail {

// A text literal usable as a template argument.
template <size_t N>
struct Literal {
  char16_t chars[N] = {};
  constexpr Literal(const char16_t (&text)[N]) {  // NOLINT: built from literals
    for (size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
};

// The vendor domain prefix followed by suffix, built at compile time.
template <Literal Suffix>
struct VendorIdentifier {
  static constexpr size_t kPrefixLength = std::size(kQ7VendorDomainPrefix) - 1;
  static constexpr size_t kSuffixLength = std::size(Suffix.chars) - 1;
  static constexpr std::array<char16_t, kPrefixLength + kSuffixLength + 1> kText = [] {
    std::array<char16_t, kPrefixLength + kSuffixLength + 1> text{};
    for (size_t i = 0; i < kPrefixLength; ++i) text[i] = kQ7VendorDomainPrefix[i];
    for (size_t i = 0; i < kSuffixLength; ++i) text[kPrefixLength + i] = Suffix.chars[i];
    return text;
  }();
  static constexpr std::u16string_view kView{kText.data(), kPrefixLength + kSuffixLength};
};

}  // namespace file_kinds_detail

using Q7FileKindText = std::u16string_view;

// ------------------------------------------------------------------------------------------------
// Extensions

inline constexpr Q7FileKindText kQ7PackageExtension = u"q7base";              // database package (a folder)
inline constexpr Q7FileKindText kQ7StructureFileExtension = u"Q7B";           // interpreted structure file
inline constexpr Q7FileKindText kQ7CompiledStructureFileExtension = u"Q7C";   // compiled structure file
inline constexpr Q7FileKindText kQ7DataFileExtension = u"Q7D";                // data file
inline constexpr Q7FileKindText kQ7StructureIndexFileExtension = u"Q7Indy";   // index of the structure file
inline constexpr Q7FileKindText kQ7DataIndexFileExtension = u"Q7Indx";        // index of the data file
inline constexpr Q7FileKindText kQ7AlternateStructureFileExtension = u"Q7A";  // custom resources beside the structure
inline constexpr Q7FileKindText kQ7LibraryPackageExtension = u"Q7Library";    // object library package
inline constexpr Q7FileKindText kQ7LibraryFileExtension = u"Q7IL";            // object library file
inline constexpr Q7FileKindText kQ7JournalFileExtension = u"journal";         // journal of the data
inline constexpr Q7FileKindText kQ7FormulaFileExtension = u"q7fr";            // saved formula
inline constexpr Q7FileKindText kQ7QueryFileExtension = u"q7df";              // saved query
inline constexpr Q7FileKindText kQ7LabelFileExtension = u"q7lb";              // saved label design
inline constexpr Q7FileKindText kQ7LinkFileExtension = u"Q7Link";             // database shortcut
inline constexpr Q7FileKindText kQ7PreferencesExtension = u"Q7Preferences";   // user preferences
inline constexpr Q7FileKindText kQ7SettingsExtension = u"Q7Settings";         // database settings
inline constexpr Q7FileKindText kQ7SolutionExtension = u"Q7Solution";
inline constexpr Q7FileKindText kQ7ProjectExtension = u"Q7Project";
inline constexpr Q7FileKindText kQ7FormExtension = u"Q7Form";
inline constexpr Q7FileKindText kQ7StructureCatalogExtension = u"Q7Catalog";
inline constexpr Q7FileKindText kQ7EntityModelsExtension = u"Q7EntityModels";
inline constexpr Q7FileKindText kQ7SyncHeaderExtension = u"Q7SyncHeader";     // rollback and backup
inline constexpr Q7FileKindText kQ7SyncDataExtension = u"Q7SyncData";         // rollback and backup
inline constexpr Q7FileKindText kQ7MethodExtension = u"Q7Method";
inline constexpr Q7FileKindText kQ7FormMethodExtension = u"Q7FormMethod";
inline constexpr Q7FileKindText kQ7EventHandlerExtension = u"Q7EventHandler";
inline constexpr Q7FileKindText kQ7TriggerExtension = u"Q7Trigger";

// ------------------------------------------------------------------------------------------------
// Type identifiers: the vendor domain prefix followed by the kind's own part, except the SQL script
// kind, which is the system's. The index, alternate structure, synchronisation, entity models and
// trigger files have none.

#define Q7_VENDOR_KIND(suffix) (file_kinds_detail::VendorIdentifier<suffix>::kView)
inline constexpr Q7FileKindText kQ7PackageFileKind = Q7_VENDOR_KIND(u".q7.database-package");
// Either form of structure file: the kind that drop handling and the structure selection accept.
inline constexpr Q7FileKindText kQ7StructureFileKind = Q7_VENDOR_KIND(u".q7.structure-file");
inline constexpr Q7FileKindText kQ7InterpretedStructureFileKind = Q7_VENDOR_KIND(u".q7.interpreted-structure-file");
inline constexpr Q7FileKindText kQ7CompiledStructureFileKind = Q7_VENDOR_KIND(u".q7.compiled-structure-file");
inline constexpr Q7FileKindText kQ7DataFileKind = Q7_VENDOR_KIND(u".q7.data-file");
inline constexpr Q7FileKindText kQ7LibraryPackageFileKind = Q7_VENDOR_KIND(u".q7.objectLibrary-package");
inline constexpr Q7FileKindText kQ7LibraryFileKind = Q7_VENDOR_KIND(u".q7.objectLibrary");
inline constexpr Q7FileKindText kQ7JournalFileKind = Q7_VENDOR_KIND(u".q7.journalFile");
inline constexpr Q7FileKindText kQ7MethodFileKind = Q7_VENDOR_KIND(u".q7.methodFile");
inline constexpr Q7FileKindText kQ7MethodKind = Q7_VENDOR_KIND(u".q7.method");
inline constexpr Q7FileKindText kQ7FormMethodFileKind = Q7_VENDOR_KIND(u".q7.formMethodFile");
inline constexpr Q7FileKindText kQ7FormulaFileKind = Q7_VENDOR_KIND(u".q7.formula");
inline constexpr Q7FileKindText kQ7QueryFileKind = Q7_VENDOR_KIND(u".q7.queryFile");
inline constexpr Q7FileKindText kQ7LabelFileKind = Q7_VENDOR_KIND(u".q7.labelFile");
inline constexpr Q7FileKindText kQ7LinkFileKind = Q7_VENDOR_KIND(u".q7.database-shortcut");
inline constexpr Q7FileKindText kQ7PreferencesFileKind = Q7_VENDOR_KIND(u".q7.preferences");
inline constexpr Q7FileKindText kQ7SettingsFileKind = Q7_VENDOR_KIND(u".q7.settings");
inline constexpr Q7FileKindText kQ7SolutionFileKind = Q7_VENDOR_KIND(u".q7.solution");
inline constexpr Q7FileKindText kQ7ProjectFileKind = Q7_VENDOR_KIND(u".q7.project");
inline constexpr Q7FileKindText kQ7StructureCatalogKind = Q7_VENDOR_KIND(u".q7.structure-catalog-file");
inline constexpr Q7FileKindText kQ7FormFileKind = Q7_VENDOR_KIND(u".q7.formFile");
inline constexpr Q7FileKindText kQ7ListFileKind = Q7_VENDOR_KIND(u".q7.list");
inline constexpr Q7FileKindText kQ7EventHandlerKind = Q7_VENDOR_KIND(u".q7.event-handler");
#undef Q7_VENDOR_KIND
inline constexpr Q7FileKindText kQ7SQLScriptKind = u"public.sql";

// ------------------------------------------------------------------------------------------------
// Folder and file names

// The log folder, a sub-folder of the folder that holds the structure file.
inline constexpr Q7FileKindText kQ7LogFolderName = u"Logs";
// The default data file: "Default" with the data extension, in "Default Data" beside the structure.
inline constexpr Q7FileKindText kQ7DefaultDataFolderName = u"Default Data";
inline constexpr Q7FileKindText kQ7DefaultDataFileName = u"Default";

// ------------------------------------------------------------------------------------------------
// Recognising documents

// Whether path is a document of the kind with this type identifier and extension. The system keeps no
// registry of type identifiers here, so the extension decides, letter case ignored.
bool IsQ7DocumentOfKind(const kelp::VFilePath& path, Q7FileKindText typeIdentifier, Q7FileKindText extension);
// A structure file of either form (either structure extension).
bool IsQ7StructureFile(const kelp::VFilePath& path);
// An object library, package or file (either library extension).
bool IsQ7LibraryFile(const kelp::VFilePath& path);
// A database package: a folder whose name ends in a point and the package extension. A folder path,
// or a file path at which a folder exists on disk; a plain file of that name is no package.
bool IsQ7PackageFolder(const kelp::VFilePath& path);

// The path of the default data file of the structure file at structurePath: the structure's folder,
// then "Default Data", then "Default" with the data extension. False (out unchanged) for a path that
// is not a file path.
bool GetQ7DefaultDataFilePath(const kelp::VFilePath& structurePath, kelp::VFilePath& outPath);
