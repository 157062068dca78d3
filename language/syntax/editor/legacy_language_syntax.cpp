// VLegacyLanguageSyntax: the object, its parameters and the operations it forwards to the SQL
// syntax object.
#include "language/syntax/editor/legacy_language_syntax.h"

#include "language/runtime/code_descriptor.h"
#include <algorithm>
#include <vector>

#include "language/syntax/definition/legacy_language.h"
#include "language/syntax/tokens/method_tokens.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"

using kelp::VString;

namespace {

// The instance the declaration listener marks stale. SetShared sets it, and the destructor clears
// it only when it is this object, so it is null before SetShared and after that instance is gone.
VLegacyLanguageSyntax* sShared = nullptr;  // the application's instance

// A declaration method of the application's database was written: its variables may have changed.
void DeclarationsMayHaveChanged(VQ7Database* database, int32_t id) {
  // Only the application's database feeds the cached variable names. A write to any other
  // database, or a write before an instance is shared, changes nothing.
  if (!sShared || !database || database != VQ7Database::GetApplicationDatabase()) return;
  VMethodList_resource* methods = database->GetMethodList();
  if (!methods) return;
  std::vector<int32_t> ids;
  methods->GetCompilerMethods(ids);
  // The written method counts only when its id is among the list's compiler methods. The flag
  // makes the next use of the variable sets rebuild them; nothing is rebuilt here.
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) sShared->SetVariablesStale();
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Parameters

VLegacyLanguageSyntaxParams::VLegacyLanguageSyntaxParams(VCodeDescriptor* descriptor, VQ7Database* database,
                                                         VStrataTableProxy* table)
    : fDescriptor(descriptor), fDatabase(database), fTable(table) {
  // Balanced by the release in the destructor; a null descriptor is kept as null without a retain.
  if (fDescriptor) fDescriptor->Retain();
}

VLegacyLanguageSyntaxParams::~VLegacyLanguageSyntaxParams() {
  if (fDescriptor) fDescriptor->Release();
}

VLegacyLanguageSyntaxParams* VLegacyLanguageSyntaxParams::Cast(ISyntaxParams* params) {
  // The kind is checked before the static_cast, so parameters of another kind answer null instead
  // of being read as this class.
  if (!params || params->GetParamsKind() != kParamsKind) return nullptr;
  return static_cast<VLegacyLanguageSyntaxParams*>(params);
}

void VLegacyLanguageSyntaxParams::SetCodeDescriptor(VCodeDescriptor* descriptor) {
  // The new descriptor is retained before the old one is released, so setting the same descriptor
  // again cannot drop it in between.
  if (descriptor) descriptor->Retain();
  if (fDescriptor) fDescriptor->Release();
  fDescriptor = descriptor;
}

// ------------------------------------------------------------------------------------------------
// The object

VLegacyLanguageSyntax::VLegacyLanguageSyntax() : fFontName("default_font") {
  fColors[kCursorLine] = {232, 242, 254, 255};
  fColors[kCursorLineBack] = {242, 242, 242, 255};
  fColors[kHiliteBack] = {255, 255, 0, 255};
  fColors[kSameWordBack] = {220, 230, 220, 255};
  fColors[kMatchingParenBack] = {255, 236, 176, 255};
  fColors[kSuggestion] = {0, 0, 255, 255};      // standard colour 3
  fColors[kBack] = {255, 255, 255, 255};        // standard colour 0
  fColors[kMatchingParen] = {255, 0, 0, 255};   // standard colour 14
  fColors[kProtected] = {0, 0, 0, 255};
  fColors[kHiliteBlockBack] = {240, 240, 250, 255};
}

VLegacyLanguageSyntax::~VLegacyLanguageSyntax() {
  // Destroying any other instance leaves the shared pointer alone.
  if (sShared == this) sShared = nullptr;
  // The SQL syntax object belongs to its component for the run: it is not released here.
}

VLegacyLanguageSyntax* VLegacyLanguageSyntax::Get() { return sShared; }
void VLegacyLanguageSyntax::SetShared(VLegacyLanguageSyntax* syntax) {
  sShared = syntax;
  // The listener is added on each non-null call. A null call only clears the pointer, after which
  // the listener returns at its first check.
  if (syntax) AddMethodTokensWrittenListener(&DeclarationsMayHaveChanged);
}

void VLegacyLanguageSyntax::ObtainSQLSyntax() {
  // Asked once only. A null answer, or no component yet, leaves the field null, so a later Init
  // asks again.
  if (!fSQLSyntax && fComponent) fSQLSyntax = fComponent->RetainSyntaxForLanguage(VString("sql"));
}

void VLegacyLanguageSyntax::Init(ICodeEditorDocument* doc) {
  if (!doc) return;
  InitColors(doc);
  ObtainSQLSyntax();
  // Colours are sent first. Then the SQL syntax object initialises the same document, when one
  // could be obtained.
  if (fSQLSyntax) fSQLSyntax->Init(doc);
}

void VLegacyLanguageSyntax::Close(ICodeEditorDocument* doc) {
  if (fSQLSyntax && doc) fSQLSyntax->Close(doc);
}

void VLegacyLanguageSyntax::PerformIdleProcessing(ICodeEditorDocument* doc) {
  if (fSQLSyntax && doc) fSQLSyntax->PerformIdleProcessing(doc);
}

bool VLegacyLanguageSyntax::UseLocalizedKeypadDecimalSeparator() {
  return !VLegacyLanguage::sInstance.IsEnglishMode();
}

void VLegacyLanguageSyntax::FollowApplicationDatabase() {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Same database as before: the member sets and the stale flag keep their state.
  if (database == fNamesDatabase) return;
  // The names met and declared belong to the database they were found in.
  fNamesDatabase = database;
  CleanMembersSet();
  fVariablesStale = true;
}

void VLegacyLanguageSyntax::CleanMembersSet() {
  fMemberNames.clear();
  fMemberFunctionNames.clear();
  // After a clean the member names are never empty, so "length" is still offered after a dot.
  fMemberNames.insert(VString("length"));
}
