// The compiler's error list of a database, the compiler of each database, and the error lists as the
// code editor reads them.
#include "design/compiler/compiler_error_list.h"

#include <map>
#include <memory>

#include "language/runtime/code_descriptor.h"
#include "language/syntax/editor/break_manager.h"

using kelp::VString;

namespace {

// Two descriptors match only when both are non-null and IsEqual agrees, so a null never matches,
// not even another null.
bool SameMethod(VCodeDescriptor* a, VCodeDescriptor* b) {
  if (!a || !b) return false;
  return a->IsEqual(b);
}

}  // namespace

// Clear releases every entry's retained descriptor, so destroying the list gives them all back.
ACompilerErrorList::~ACompilerErrorList() { Clear(); }

void ACompilerErrorList::Clear() {
  for (Entry& entry : fEntries)
    if (entry.descriptor) entry.descriptor->Release();
  fEntries.clear();
  // Resetting to -1 keeps both indexes from pointing into the emptied list. fTaken is left alone,
  // so errors already taken in are not taken in again.
  fCurrent = fSelected = -1;
}

void ACompilerErrorList::ProcessPendingErrors() {
  if (!fCompiler) return;
  const auto& errors = fCompiler->GetErrors();
  // The loop resumes at fTaken, so each compiler error is taken in once, however often this runs.
  for (; fTaken < errors.size(); ++fTaken) {
    const ACompilerError& error = *errors[fTaken];
    // The entry keeps the descriptor made here until Clear releases it. An object id of 0 or below
    // gives an entry with a null descriptor.
    VCodeDescriptor* descriptor =
        error.GetObjectId() > 0 ? new VProjectMethodDesc(fDatabase, error.GetObjectId()) : nullptr;
    // Each method's entries stay together: a later error of a listed method goes after its last one.
    size_t at = fEntries.size();
    // Scanning back finds the method's last entry. A no-method error joins the last
    // null-descriptor entry instead, since SameMethod never matches nulls. With no match, at stays
    // at the end. Example: entries A,A,B and a new A error go in at index 2, giving A,A,A,B.
    for (size_t i = fEntries.size(); i-- > 0;) {
      if (descriptor ? SameMethod(fEntries[i].descriptor, descriptor) : !fEntries[i].descriptor) {
        at = i + 1;
        break;
      }
    }
    fEntries.insert(fEntries.begin() + at, Entry{descriptor, error.GetLine(), error.GetMessage(), error.IsError()});
    // An insertion at or before the current or selected index shifts that entry up by one, so the
    // index still names it. Example: fCurrent 2 and an insertion at 2 give fCurrent 3.
    if (int32_t(at) <= fCurrent) ++fCurrent;
    if (int32_t(at) <= fSelected) ++fSelected;
  }
}

// Results are appended, not replaced. A null descriptor gives nothing, and no-method entries are
// never returned, since SameMethod rejects null.
void ACompilerErrorList::GetCompilerErrors(VCodeDescriptor* descriptor, std::vector<VString>& texts,
                                           std::vector<int32_t>& lines, std::vector<bool>& isError) {
  ProcessPendingErrors();
  if (!descriptor) return;
  for (const Entry& entry : fEntries) {
    if (!SameMethod(entry.descriptor, descriptor)) continue;
    texts.push_back(entry.text);
    lines.push_back(entry.line);
    isError.push_back(entry.isError);
  }
}

int32_t ACompilerErrorList::AdjacentMethod(VCodeDescriptor* descriptor, bool forward) {
  ProcessPendingErrors();
  const int32_t count = int32_t(fEntries.size());
  int32_t from = -1;
  // Because a method's entries are contiguous, the first match is the method's first entry. A
  // method with no entries falls back to fCurrent, or to -1 when fCurrent is out of range.
  for (int32_t i = 0; i < count && from < 0; ++i)
    if (SameMethod(fEntries[i].descriptor, descriptor)) from = i;
  if (from < 0) from = fCurrent >= 0 && fCurrent < count ? fCurrent : -1;
  VCodeDescriptor* method = from >= 0 ? fEntries[from].descriptor : nullptr;
  // other(i) is an entry of some method other than the starting one, so no-method entries are
  // always skipped. With no starting method, any entry with a method qualifies.
  auto other = [&](int32_t i) { return fEntries[i].descriptor && (!method || !SameMethod(fEntries[i].descriptor, method)); };
  if (forward) {
    // Going forward, the first qualifying entry is already its method's first entry, because
    // entries are grouped. With from at -1, the search starts at index 0.
    for (int32_t i = from + 1; i < count; ++i)
      if (other(i)) return i;
    return -1;
  }
  // Going back needs a starting entry; with none, there is nothing before it.
  if (from < 0) return -1;
  for (int32_t i = from - 1; i >= 0; --i) {
    if (!other(i)) continue;
    // The first entry of that method.
    while (i > 0 && SameMethod(fEntries[i - 1].descriptor, fEntries[i].descriptor)) --i;
    return i;
  }
  return -1;
}

const ACompilerErrorList::Entry* ACompilerErrorList::GetNextMethodError(VCodeDescriptor* descriptor) {
  return Valid(AdjacentMethod(descriptor, true));
}

const ACompilerErrorList::Entry* ACompilerErrorList::GetPreviousMethodError(VCodeDescriptor* descriptor) {
  return Valid(AdjacentMethod(descriptor, false));
}

void ACompilerErrorList::SetCurrentError(const Entry* entry, bool select) {
  // The index is recovered by pointer subtraction, so only a pointer into fEntries' own storage is
  // accepted.
  if (!entry || fEntries.empty() || entry < fEntries.data() || entry >= fEntries.data() + fEntries.size()) return;
  fCurrent = int32_t(entry - fEntries.data());
  if (select) fSelected = fCurrent;
}

const ACompilerErrorList::Entry* ACompilerErrorList::Valid(int32_t index) const {
  return index >= 0 && index < int32_t(fEntries.size()) ? &fEntries[index] : nullptr;
}

// ------------------------------------------------------------------------------------------------
// The compiler of each database

namespace {

// The list keeps the compiler's address, and the compiler is declared first. It is therefore built
// before the list and destroyed after it. The unique_ptr in the map keeps the pair at one address.
struct DatabaseCompiler {
  ACompiler compiler;
  ACompilerErrorList list;
  explicit DatabaseCompiler(VQ7Database* database) : list(&compiler, database) {}
};

std::map<VQ7Database*, std::unique_ptr<DatabaseCompiler>>& Compilers() {
  // The map is made on the first call and never destroyed, so it stays usable during static
  // destruction.
  static auto* compilers = new std::map<VQ7Database*, std::unique_ptr<DatabaseCompiler>>();
  return *compilers;
}

DatabaseCompiler* Find(VQ7Database* database, bool create) {
  if (!database) return nullptr;
  auto& compilers = Compilers();
  auto it = compilers.find(database);
  if (it != compilers.end()) return it->second.get();
  if (!create) return nullptr;
  // emplace always inserts here, because the find above showed the database is absent.
  return compilers.emplace(database, std::make_unique<DatabaseCompiler>(database)).first->second.get();
}

// The error lists as the code editor reads them: a database without a compiler shows no errors.
class EditorCompilerErrors : public IEditorCompilerErrors {
 public:
  // These editor calls never create a compiler: a database without one cannot compile and shows no
  // errors.
  bool CanCompile(VQ7Database* database) override {
    DatabaseCompiler* found = Find(database, false);
    return found && found->compiler.CanCompile();
  }
  void GetCompilerErrors(VQ7Database* database, VCodeDescriptor* descriptor, std::vector<VString>& texts,
                         std::vector<int32_t>& lines, std::vector<bool>& isError) override {
    if (DatabaseCompiler* found = Find(database, false)) found->list.GetCompilerErrors(descriptor, texts, lines, isError);
  }
  void GotoNextMethodError(VQ7Database* database, VCodeDescriptor* descriptor, bool forward) override {
    DatabaseCompiler* found = Find(database, false);
    if (!found) return;
    ACompilerErrorList& list = found->list;
    // When no adjacent method exists, the null result leaves the current entry unchanged, since
    // SetCurrentError ignores null. A found entry becomes both current and selected.
    list.SetCurrentError(forward ? list.GetNextMethodError(descriptor) : list.GetPreviousMethodError(descriptor), true);
  }
};

}  // namespace

ACompiler* GetDatabaseCompiler(VQ7Database* database, bool create) {
  DatabaseCompiler* found = Find(database, create);
  // Both getters share Find, so asking for either one with create makes the compiler and its list
  // together.
  return found ? &found->compiler : nullptr;
}

ACompilerErrorList* GetDatabaseCompilerErrorList(VQ7Database* database, bool create) {
  DatabaseCompiler* found = Find(database, create);
  return found ? &found->list : nullptr;
}

// Erasing destroys the pair. The list's destructor releases its descriptors first, then the
// compiler deletes its errors.
void ForgetDatabaseCompiler(VQ7Database* database) { Compilers().erase(database); }

void InstallEditorCompilerErrors() {
  // The function-local static lives for the whole program, so the pointer given to the editor
  // stays valid. Calling this again passes the same object.
  static EditorCompilerErrors errors;
  SetEditorCompilerErrors(&errors);
}
