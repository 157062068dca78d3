// The published methods' prototypes: analysis of declarations, the 'PrTo' resource, and the table.
#include "web/proc_info_manager.h"

#include <atomic>
#include <cstring>

#include "components/http/http_server_component.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "design/explorer/comments.h"
#include "language/syntax/tokens/language_constants.h"
#include "language/syntax/tokens/method_tokens.h"
#include "language/syntax/tokens/token_line.h"
#include "structure/method_list.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "web/soap_values.h"

namespace {

// Holds the manager that Get returns; Soap_InitProcInfoManager and Soap_DeInitProcInfoManager
// store it, and a manager's destructor clears it only while it still points at that manager.
std::atomic<VProcInfoManager*> gProcInfoManager{nullptr};

// The comment object type that SOAP_GetMethodComments asks the comment manager for.
constexpr uint32_t kCommentType = 0x43434845;  // 'CCHE'

// Only ASCII A to Z are folded, so letters outside ASCII compare with their case.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; }

// Compares code unit by code unit after folding, so "Qseven_Arg1" equals "qseven_arg1", but
// strings of different lengths are unequal without any scan.
bool EqualsASCIINoCase(const kelp::VString& a, const kelp::VString& b) {
  if (a.GetLength() != b.GetLength()) return false;
  for (kelp::VIndex i = 0; i < a.GetLength(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// A length-prefixed name field of a token, read as UTF-8.
kelp::VString TokenName(const champoper& token, int offset) {
  // The byte at offset holds the name's length, from 0 to 255, and that many UTF-8 bytes follow
  // it.
  const uint8_t* field = reinterpret_cast<const uint8_t*>(&token) + offset;
  return kelp::VString(std::string_view(reinterpret_cast<const char*>(field + 1), field[0]));
}

// At most 254 bytes of text in UTF-8, cut at a character boundary.
std::string CutUTF8(const kelp::VString& text) {
  // The cap keeps each name field of the resource within the 255 bytes that ReadResourceBytes
  // reads back.
  std::string s = text.ToUTF8();
  if (s.size() <= 254) return s;
  size_t end = 254;
  while (end > 0 && (uint8_t(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Arguments

kelp::VString VProcInfoArgument::getq7Name() const {
  // A stored name wins; without one, a non-negative number gives "$" and the number, for example 3
  // gives "$3", and a negative number gives the empty stored name.
  if (!fQ7Name.IsEmpty() || fNumber < 0) return fQ7Name;
  kelp::VString name("$");
  return name.AppendLong(fNumber);
}

kelp::VString VProcInfoArgument::getSoapName() const {
  // Same rule as getq7Name, so argument 3 without a stored name is "Qseven_arg3".
  if (!fSoapName.IsEmpty() || fNumber < 0) return fSoapName;
  kelp::VString name("Qseven_arg");
  return name.AppendLong(fNumber);
}

void VProcInfoArgument::setq7Name(const kelp::VString& name) {
  fQ7Name = name;
  // The number is only updated for names of the form "$" then a digit; other names, such as a
  // variable name, leave fNumber as it was.
  if (name.GetLength() >= 2 && name[0] == '$' && name[1] >= '0' && name[1] <= '9') {
    // The language's integer reading: every digit counts, in order.
    int32_t number = 0;
    // Digits after a non-digit still count, so "$1a2" gives 12.
    for (kelp::VIndex i = 1; i < name.GetLength(); ++i)
      if (name[i] >= '0' && name[i] <= '9') number = number * 10 + (name[i] - '0');
    fNumber = int16_t(number);
  }
}

// ------------------------------------------------------------------------------------------------
// Cells

VProcInfoCell::VProcInfoCell(const VProcInfoCell& other)
    : kelp::VObject(other), fID(other.fID), fName(other.fName), fDatabase(other.fDatabase) {
  // Each argument is copied into a new object, so the copy owns its own list; the comment text and
  // its loaded flag are not taken from other.
  for (const auto& argument : other.fArguments) fArguments.push_back(std::make_unique<VProcInfoArgument>(*argument));
}

void VProcInfoCell::Reset() {
  // Drops the cached comments so the next getComments loads them again.
  shouldReloadComments();
  fArguments.clear();
}

VProcInfoArgument* VProcInfoCell::AddArgument(std::unique_ptr<VProcInfoArgument> argument) {
  // The returned pointer is owned by the cell and stays valid until the list is cleared.
  fArguments.push_back(std::move(argument));
  return fArguments.back().get();
}

VProcInfoArgument* VProcInfoCell::CreateArg() { return AddArgument(std::make_unique<VProcInfoArgument>()); }

VProcInfoArgument* VProcInfoCell::GetOrCreateArgById(int16_t number) {
  // Linear search: the first argument with that number is returned; otherwise a new one is added
  // with only its number set.
  for (auto& argument : fArguments)
    if (argument->fNumber == number) return argument.get();
  VProcInfoArgument* argument = CreateArg();
  argument->fNumber = number;
  return argument;
}

VProcInfoArgument* VProcInfoCell::GetOrCreateArgByName(const kelp::VString& soapName) {
  // An empty name never matches, so it always adds a new argument; a match also covers derived
  // names such as "Qseven_arg2".
  if (!soapName.IsEmpty())
    for (auto& argument : fArguments)
      if (EqualsASCIINoCase(argument->getSoapName(), soapName)) return argument.get();
  return CreateArg();
}

const VProcInfoArgument* VProcInfoCell::getArgumentById(int16_t number) const {
  for (const auto& argument : fArguments)
    if (argument->fNumber == number) return argument.get();
  return nullptr;
}

const VProcInfoArgument* VProcInfoCell::GetArgumentByName(const kelp::VString& name) const {
  // Only input arguments (fOutput 0) are matched, and an empty name matches none.
  if (name.IsEmpty()) return nullptr;
  for (const auto& argument : fArguments)
    if (argument->fOutput == 0 && EqualsASCIINoCase(argument->getSoapName(), name)) return argument.get();
  return nullptr;
}

int16_t VProcInfoCell::getNbRealArgs() const {
  // Gives the highest input number, not a count: inputs $1 and $3 give 3, and a cell with no
  // inputs gives 0.
  int16_t highest = 0;
  for (const auto& argument : fArguments)
    if (argument->fOutput == 0 && argument->fNumber > highest) highest = argument->fNumber;
  return highest;
}

kelp::VString VProcInfoCell::getComments() const {
  std::lock_guard<std::mutex> lock(fCommentsLock);
  // The flag is set even when the load finds no comment, so an empty result is not retried until
  // shouldReloadComments.
  if (!fCommentsLoaded) {
    SOAP_GetMethodComments(fID, fComments);
    fCommentsLoaded = true;
  }
  return fComments;
}

void VProcInfoCell::shouldReloadComments() const {
  std::lock_guard<std::mutex> lock(fCommentsLock);
  fComments.Clear();
  fCommentsLoaded = false;
}

std::string VProcInfoCell::GetResourceBytes() const {
  // Each argument writes four zero-terminated strings (direction, SOAP name, language name, kind
  // in decimal), and one more zero ends the list; input $1 of kind 9 without names gives "IN",
  // "Qseven_arg1", "$1", "9", then the closing zero.
  std::string bytes;
  for (const auto& argument : fArguments) {
    bytes += argument->fOutput ? "OUT" : "IN";
    bytes += '\0';
    bytes += CutUTF8(argument->getSoapName());
    bytes += '\0';
    bytes += CutUTF8(argument->getq7Name());
    bytes += '\0';
    bytes += std::to_string(argument->fKind);
    bytes += '\0';
  }
  bytes += '\0';
  return bytes;
}

bool VProcInfoCell::ReadResourceBytes(const void* data, size_t size) {
  // The list is emptied first, so the result holds only what these bytes describe.
  fArguments.clear();
  const char* bytes = static_cast<const char*>(data);
  size_t position = 0;
  // The next zero-terminated string; false when the bytes end before its zero.
  auto next = [&](std::string& out) {
    // A position at or past the end finds no zero, so a record cut short fails instead of reading
    // beyond size.
    const void* zero = position < size ? std::memchr(bytes + position, 0, size - position) : nullptr;
    if (!zero) return false;
    size_t end = size_t(static_cast<const char*>(zero) - bytes);
    out.assign(bytes + position, end - position);
    position = end + 1;
    return true;
  };
  // Every failure leaves the cell with no arguments, never a partial list.
  auto refuse = [&] {
    fArguments.clear();
    return false;
  };
  std::string direction;
  while (true) {
    if (!next(direction)) return refuse();
    // The empty string is the closing zero; any bytes after it are ignored.
    if (direction.empty()) return true;
    // An unknown direction skips only that string; the strings after it are then read as
    // directions in turn.
    if (direction != "IN" && direction != "OUT") continue;
    std::string soapName, q7Name, kindText;
    if (!next(soapName) || !next(q7Name) || !next(kindText)) return refuse();
    // The kind must be one to three decimal digits, so std::stoi cannot throw or overflow here.
    if (kindText.empty() || kindText.size() > 3 || kindText.find_first_not_of("0123456789") != std::string::npos)
      return refuse();
    int kind = std::stoi(kindText);
    // Kinds above 255 and lists of more than 100 arguments are refused.
    if (kind > 255 || fArguments.size() >= 100) return refuse();
    kelp::VString soap, q7;
    // Written in UTF-8: read back the same way, so that names outside ASCII survive the trip.
    if (!soap.FromUTF8(soapName.substr(0, 255)) || !q7.FromUTF8(q7Name.substr(0, 255))) return refuse();
    // A repeated SOAP name reuses the earlier argument, so the later record overwrites it; an
    // empty name always adds a new one.
    VProcInfoArgument* argument = GetOrCreateArgByName(soap);
    argument->fSoapName = soap;
    // Also sets the argument's number when the language name has the form "$n".
    argument->setq7Name(q7);
    argument->fKind = uint8_t(kind);
    argument->fOutput = direction == "OUT" ? 1 : 0;
  }
}

bool VProcInfoCell::LoadOneResource() {
  // Without a database or resource manager the prototype counts as unreadable, and the caller
  // publishes nothing.
  CPseudoResManager* manager = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  if (!manager) return false;
  int16_t error = 0;
  char** handle = manager->GetRes(kPrototypeResourceType, fID, &error);
  // No resource: a prototype without arguments, as before anything was saved.
  if (!handle) {
    fArguments.clear();
    return true;
  }
  // On a read failure the cell is left without arguments, and the damaged-prototype error carries
  // the method's ID as its "method" parameter.
  if (ReadResourceBytes(*handle, size_t(gethsize(handle)))) return true;
  kelp::StThrowError damaged(VE_SOAP_PROTOTYPE_DAMAGED);
  damaged.SetParameter("method", kelp::VString().AppendLong(fID));
  return false;
}

bool VProcInfoCell::SaveInResource() const {
  // Writes into the resource manager's current file; true only when AddResData returns 0.
  CPseudoResManager* manager = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  CPseudoResContainer* container = manager ? manager->GetCurFile() : nullptr;
  if (!container) return false;
  std::string bytes = GetResourceBytes();
  return container->AddResData(bytes.data(), int32_t(bytes.size()), kPrototypeResourceType, fID, nullptr, nullptr,
                               false) == 0;
}

// ------------------------------------------------------------------------------------------------
// Token analysis

void VProcInfoManager::AnalyzeTokens(VProcInfoCell& cell, const VQ7Tokens& tokens) {
  // Lines are numbered from 1 to GetCount, and each line is analysed on its own: its state starts
  // afresh.
  for (int32_t lineIndex = 1; lineIndex <= tokens.GetCount(); ++lineIndex) {
    calcrec** line = tokens.GetLine(lineIndex);
    if (!line) continue;
    // State 0: no declaration; 1: after command 782; 2: after its first variable or parameter; 3:
    // after the kind number; 4: after the direction number, where a text may follow as the alias.
    int32_t state = 0;
    // 5 is the kind that means no typed command was seen; commands 282 to 604 below set the kind,
    // and command 782 starts the declaration form.
    uint8_t kind = 5;
    // Counted across the whole line and not reset by clear, so a statement is recorded when every
    // parenthesis opened so far on the line is closed.
    int16_t opened = 0, closed = 0;
    // One flag per parameter number 0 to 99.
    bool flags[100] = {};
    bool anyFlag = false;
    kelp::VString variable, alias;
    bool haveVariable = false, haveAlias = false;
    int32_t output = 0;
    // Called at every closing parenthesis, whether or not it recorded an argument.
    auto clear = [&] {
      state = 0;
      output = 0;
      variable.Clear();
      alias.Clear();
      haveVariable = haveAlias = false;
      std::memset(flags, 0, sizeof flags);
      anyFlag = false;
      kind = 5;
    };
    champoper token;
    int32_t position = 0;
    for (;;) {
      getchamp(line, token, position);
      if (token.kind == kToken_End) break;
      switch (token.kind) {
        case kToken_Command:
          switch (TokenGet<int16_t>(token, kTokenOff_Payload)) {
            case 282: case 283: kind = 9; break;
            case 284: case 293: kind = 33; break;
            case 285: kind = 1; break;
            case 305: kind = 6; break;
            case 306: kind = 11; break;
            case 307: kind = 4; break;
            case 604: kind = 30; break;
            case 782: state = 1; break;
            // Any other command drops the kind back to 5.
            default: kind = 5; break;
          }
          break;
        case kToken_OpenParen:
          ++opened;
          break;
        case kToken_Separator:
          break;
        case kToken_ProcessVariable:
        case kToken_LocalVariable:
        case kToken_InterprocessVariable:
          if (state == 1) {
            variable = TokenName(token, kTokenOff_Name);
            haveVariable = true;
            state = 2;
          }
          break;
        case kToken_Parameter:
          // Parameters count only in the declaration form or after a command that set a kind.
          if (state == 1 || kind != 5) {
            int16_t number = TokenGet<int16_t>(token, kTokenOff_Payload);
            // Numbers outside 0 to 99 are not recorded.
            if (number >= 0 && number < 100) {
              flags[number] = true;
              anyFlag = true;
            }
            if (state == 1) state = 2;
          }
          break;
        case kToken_Constant:
        case kToken_NamedConstant: {
          bool numeric = false;
          int32_t value = 0;
          bool isText = false;
          if (token.kind == kToken_NamedConstant) {
            ChampVar cell;
            std::memset(&cell, 0, sizeof cell);
            VQ7ConstantsManager* constants = VQ7ConstantsManager::Get();
            // A named constant counts as a number only when the constants manager resolves it; the
            // value is released after cv2long converts it.
            if (constants && constants->GetValue(token, cell)) {
              numeric = true;
              value = cv2long(cell);
              DisposeCV(cell);
            }
          } else {
            switch (token.payload[0]) {
              case kTokenConst_Real:
                numeric = true;
                // A real is truncated toward zero, so 2.0 gives 2.
                value = int32_t(TokenGet<double>(token, kTokenOff_ConstValue));
                break;
              case kTokenConst_Longint:
                numeric = true;
                value = TokenGet<int32_t>(token, kTokenOff_ConstValue);
                break;
              case kTokenConst_Long8:
                numeric = true;
                value = int32_t(TokenGet<int64_t>(token, kTokenOff_ConstValue));
                break;
              case kTokenConst_Text:
                isText = true;
                break;
              default:
                break;
            }
          }
          // In state 2 the first number gives the kind (its low byte), with kind 8 stored as 9.
          if (state == 2) {
            if (numeric) {
              kind = uint8_t(value & 0xFF);
              if (kind == 8) kind = 9;
              state = 3;
            } else if (kind == 8) {
              kind = 9;
            }
          } else if (state == 3) {
            // The language writes every number literal as a real: its integer part is the value.
            if (numeric) {
              // A direction of 2 marks an output; any other number marks an input.
              output = value == 2 ? 1 : 0;
              state = 4;
            }
          } else if (state == 4 && token.kind == kToken_Constant && isText) {
            alias = TokenName(token, kTokenOff_ConstValue);
            haveAlias = true;
          }
          break;
        }
        case kToken_CloseParen:
          ++closed;
          // Records only when the outermost parenthesis closes and a declaration or a typed
          // command was seen.
          if (closed == opened && (state > 0 || kind != 5)) {
            // Parameters win over a variable: each flagged number gets the kind and the alias, and
            // $0 becomes the output, so a typed command on $0 and $1 gives one output and one
            // input.
            if (anyFlag) {
              for (int16_t n = 0; n < 100; ++n) {
                if (!flags[n]) continue;
                VProcInfoArgument* argument = cell.GetOrCreateArgById(n);
                argument->fOutput = n == 0 ? 1 : 0;
                argument->fNumber = n;
                argument->fKind = kind;
                if (haveAlias && !alias.IsEmpty()) argument->fSoapName = alias;
              }
            } else if (haveVariable) {
              // A variable is merged with the argument of the same alias; without an alias it
              // always adds a new argument.
              VProcInfoArgument* argument = cell.GetOrCreateArgByName(haveAlias ? alias : kelp::VString());
              argument->fOutput = output;
              argument->fKind = kind;
              // The SOAP name is the alias when one is given, else the variable's name; that name
              // sets the number only when it has the form "$n".
              argument->fSoapName = haveAlias && !alias.IsEmpty() ? alias : variable;
              argument->setq7Name(variable);
            }
          }
          clear();
          break;
        default:
          // Any other token, such as an operator, drops the kind back to 5.
          kind = 5;
          break;
      }
    }
  }
}

// ------------------------------------------------------------------------------------------------
// The table

VProcInfoManager::VProcInfoManager(VQ7Database* database)
    : fDatabase(database), fTable(std::make_shared<const Table>()) {}

VProcInfoManager::~VProcInfoManager() {
  // compare_exchange_strong clears the global only when it still holds this manager, so a newer
  // manager stays in place.
  VProcInfoManager* self = this;
  gProcInfoManager.compare_exchange_strong(self, nullptr);
}

// Null when no manager is current.
VProcInfoManager* VProcInfoManager::Get() { return gProcInfoManager.load(); }

size_t VProcInfoManager::BucketOf(int32_t id) {
  // The magnitude is taken in 64 bits, so the lowest 32-bit value does not overflow; IDs 7 and -7
  // share a bucket.
  int64_t magnitude = id < 0 ? -int64_t(id) : int64_t(id);
  return size_t(magnitude % kBucketCount);
}

std::shared_ptr<const VProcInfoManager::Table> VProcInfoManager::Snapshot() const {
  // The lock covers only the copy of the pointer; the caller then reads the table without any
  // lock.
  std::lock_guard<std::mutex> lock(fTableLock);
  return fTable;
}

void VProcInfoManager::Publish(VQ7Database* database, int32_t id, VProcInfoCellRef cell) {
  // Called under fWriteLock: only the pointer swap needs the table lock; readers keep the old table
  // (and its cells) for as long as they hold it.
  auto table = std::make_shared<Table>(*Snapshot());
  // The whole table is copied and changed, so readers holding the old table never see a change
  // made halfway.
  Bucket& bucket = (*table)[BucketOf(id)];
  // Removes at most one cell with the same ID and database.
  for (auto it = bucket.begin(); it != bucket.end(); ++it)
    if ((*it)->GetID() == id && (*it)->GetDatabase() == database) {
      bucket.erase(it);
      break;
    }
  // A null cell only removes; otherwise the new cell goes to the front of its bucket.
  if (cell) bucket.insert(bucket.begin(), std::move(cell));
  std::shared_ptr<const Table> published = std::move(table);
  // published ends up holding the old table; the lock is released first, so the old table is freed
  // outside it.
  std::lock_guard<std::mutex> lock(fTableLock);
  fTable.swap(published);
}

void VProcInfoManager::AddPrototype(std::unique_ptr<VProcInfoCell> cell) {
  if (!cell) return;
  // The write lock keeps two writers from copying the same snapshot, which would lose one of the
  // changes.
  std::lock_guard<std::mutex> write(fWriteLock);
  VQ7Database* database = cell->GetDatabase();
  int32_t id = cell->GetID();
  Publish(database, id, VProcInfoCellRef(std::move(cell)));
}

void VProcInfoManager::ReleaseMethod(VQ7Database* database, int32_t methodID) {
  std::lock_guard<std::mutex> write(fWriteLock);
  Publish(database, methodID, nullptr);
}

VProcInfoCellRef VProcInfoManager::findPrototype(VQ7Database* database, int32_t methodID) const {
  // A match needs both the ID and the database, so equal IDs of different databases stay apart.
  std::shared_ptr<const Table> table = Snapshot();
  for (const VProcInfoCellRef& cell : (*table)[BucketOf(methodID)])
    if (cell->GetID() == methodID && cell->GetDatabase() == database) return cell;
  return nullptr;
}

std::vector<VProcInfoCellRef> VProcInfoManager::GetAllPrototypes() const {
  std::shared_ptr<const Table> table = Snapshot();
  std::vector<VProcInfoCellRef> all;
  // Ordered by bucket, and within a bucket the most recently published cell comes first.
  for (const Bucket& bucket : *table) all.insert(all.end(), bucket.begin(), bucket.end());
  return all;
}

int32_t VProcInfoManager::getNextWebServiceMethod(VMethodListIterator& iterator) const {
  // The iterator is moved past the method returned, so the next call resumes after it; 0 means no
  // method is left.
  for (; VMethodInfo_resource* method = iterator.Current(); ++iterator)
    if (method->IsPublishedSoap()) {
      int32_t id = method->GetID();
      ++iterator;
      return id;
    }
  return 0;
}

// Whether method appears in the WSDL; a refused name adds its line to errors when given.
static bool IsWsdlMethod(VMethodInfo_resource* method, kelp::VString* errors) {
  // A method needs both the SOAP and the WSDL published flags, and a name that passes
  // SOAP_CheckTagCharacters.
  if (!method->IsPublishedSoap() || !method->IsPublishedWsdl()) return false;
  kelp::VString name;
  method->GetName(name);
  if (SOAP_CheckTagCharacters(name)) return true;
  if (errors)
    errors->AppendUTF8("\tThe method \"").AppendString(name).AppendUTF8(
        "\" could not be published because its name is not conform to the XML specs for tags.\n");
  return false;
}

int32_t VProcInfoManager::getNextPublishedMethod(VMethodListIterator& iterator, kelp::VString* errors) const {
  for (; VMethodInfo_resource* method = iterator.Current(); ++iterator) {
    if (!IsWsdlMethod(method, errors)) continue;
    int32_t id = method->GetID();
    ++iterator;
    return id;
  }
  return 0;
}

std::vector<VProcInfoManager::VPublishedMethod> VProcInfoManager::GetWsdlMethods() const {
  std::vector<VPublishedMethod> methods;
  if (!fDatabase) return methods;
  for (VMethodListIterator iterator(fDatabase, true); VMethodInfo_resource* method = iterator.Current(); ++iterator) {
    if (!IsWsdlMethod(method, nullptr)) continue;
    VPublishedMethod published;
    method->GetName(published.name);
    // The cell is null when no prototype is published for the method.
    published.cell = findPrototype(method->GetDatabase(), method->GetID());
    methods.push_back(std::move(published));
  }
  return methods;
}

VProcInfoCellRef VProcInfoManager::findPrototypeByName(const kelp::VString& name) const {
  // Names longer than 31 characters are refused without a search; the first SOAP-published method
  // whose name matches without case is used.
  if (name.IsEmpty() || name.GetLength() > 31 || !fDatabase) return nullptr;
  VMethodListIterator iterator(fDatabase, true);
  for (; VMethodInfo_resource* method = iterator.Current(); ++iterator) {
    if (!method->IsPublishedSoap()) continue;
    kelp::VString methodName;
    method->GetName(methodName);
    if (methodName.EqualTo(name, kelp::CompareOptions::Insensitive))
      return findPrototype(method->GetDatabase(), method->GetID());
  }
  return nullptr;
}

bool VProcInfoManager::FindErrors(std::vector<uint8_t>& outKinds, kelp::VString& outErrorText) const {
  // The results go to the caller, never into the manager: concurrent WSDL requests each get their own.
  outErrorText.Clear();
  if (!fDatabase) return false;
  for (VMethodListIterator iterator(fDatabase, true); VMethodInfo_resource* method = iterator.Current(); ++iterator) {
    if (!IsWsdlMethod(method, &outErrorText)) continue;
    VProcInfoCellRef cell = findPrototype(method->GetDatabase(), method->GetID());
    if (!cell) continue;
    for (const auto& argument : cell->GetArguments()) {
      bool known = false;
      for (uint8_t kind : outKinds) known = known || kind == argument->fKind;
      if (!known && outKinds.size() < 100) outKinds.push_back(argument->fKind);
    }
  }
  // True when at least one published name was refused.
  return !outErrorText.IsEmpty();
}

void VProcInfoManager::LoadAllResources() {
  if (!fDatabase) return;
  VMethodListIterator iterator(fDatabase, true);
  for (; VMethodInfo_resource* method = iterator.Current(); ++iterator) {
    // Only SOAP-published methods get a cell.
    if (!method->IsPublishedSoap()) continue;
    kelp::VString name;
    method->GetName(name);
    auto cell = std::make_unique<VProcInfoCell>(method->GetID(), method->GetDatabase(), name);
    // A resource that is missing, truncated or forged publishes no prototype for the method.
    if (cell->LoadOneResource()) AddPrototype(std::move(cell));
  }
}

void VProcInfoManager::AnalyzeOneMethod(VProcInfoCell& cell, bool save) {
  int16_t error = 0;
  VQ7Database* database = cell.GetDatabase() ? cell.GetDatabase() : fDatabase;
  // Without tokens the cell keeps the arguments it already has, and it is still saved when save is
  // true.
  auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(database ? database->LoadTokens(cell.GetID(), &error) : nullptr);
  if (tokens) AnalyzeTokens(cell, *tokens);
  if (save) cell.SaveInResource();
}

void VProcInfoManager::AnalyzeMethod(int32_t methodID, bool save) {
  if (!fDatabase) return;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(fDatabase->RetainMethodInfo(methodID));
  if (!method) return;
  VQ7Database* database = method->GetDatabase() ? method->GetDatabase() : fDatabase;
  // A method no longer published has its prototype removed from the table.
  if (!method->IsPublishedSoap()) {
    ReleaseMethod(database, methodID);
    return;
  }
  kelp::VString name;
  method->GetName(name);
  // A fresh cell is built aside and swapped in: readers of the old one are never disturbed.
  auto cell = std::make_unique<VProcInfoCell>(methodID, database, name);
  AnalyzeOneMethod(*cell, save);
  AddPrototype(std::move(cell));
}

void VProcInfoManager::Resfresh(VQ7Database* database, int32_t methodID) {
  if (!database) return;
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->RetainMethodInfo(methodID));
  if (!method) return;
  if (!method->IsPublishedSoap()) {
    ReleaseMethod(database, methodID);
    return;
  }
  kelp::VString name;
  method->GetName(name);
  auto cell = std::make_unique<VProcInfoCell>(methodID, database, name);
  // A prototype already published is reloaded from its resource, and a resource that fails to load
  // removes the prototype; a method not yet published is analysed from its tokens and saved.
  if (findPrototype(database, methodID)) {
    if (!cell->LoadOneResource()) {
      ReleaseMethod(database, methodID);
      return;
    }
  } else {
    AnalyzeOneMethod(*cell, true);
  }
  AddPrototype(std::move(cell));
}

void VProcInfoManager::AnalyzeOneMethodById(int32_t id, bool save) {
  // Does nothing when no manager is current.
  if (VProcInfoManager* manager = Get()) manager->AnalyzeMethod(id, save);
}

// ------------------------------------------------------------------------------------------------
// Start-up, listeners, comments

namespace {

// Serialises Soap_InitProcInfoManager and Soap_DeInitProcInfoManager.
std::mutex gRetiredLock;
// Every manager made, the current one last. A manager, once made, lives for the rest of the run: web
// processes may still hold it when the application database changes, so a replaced one is kept aside
// rather than deleted.
std::vector<std::unique_ptr<VProcInfoManager>>& Retired() {
  // Made with new and never deleted, so the managers it holds are not destroyed at exit either.
  static auto* retired = new std::vector<std::unique_ptr<VProcInfoManager>>;
  return *retired;
}

}  // namespace

void Soap_InitProcInfoManager(VQ7Database* database) {
  std::lock_guard<std::mutex> lock(gRetiredLock);
  // Cleared first, so Get returns null while the new manager loads its resources.
  gProcInfoManager.store(nullptr);
  if (!database) return;
  auto* manager = new VProcInfoManager(database);
  manager->LoadAllResources();
  // The manager is published only after every prototype has loaded.
  Retired().emplace_back(manager);
  gProcInfoManager.store(manager);
}

void Soap_DeInitProcInfoManager(VQ7Database* database) {
  std::lock_guard<std::mutex> lock(gRetiredLock);
  VProcInfoManager* current = gProcInfoManager.load();
  // Clears only when the current manager belongs to that database; the manager itself stays in the
  // retired list.
  if (current && current->GetDatabase() == database) gProcInfoManager.store(nullptr);
}

void Soap_UpdateRes(uint32_t type, int32_t methodID, int16_t action) {
  VProcInfoManager* manager = VProcInfoManager::Get();
  if (type != kPrototypeResourceType || !manager) return;
  // Action 4 removes the prototype; any other action refreshes it, and other resource types are
  // ignored.
  if (action == 4) manager->ReleaseMethod(manager->GetDatabase(), methodID);
  else manager->Resfresh(manager->GetDatabase(), methodID);
}

bool SOAP_GetMethodComments(int32_t methodID, kelp::VString& out) {
  out.Clear();
  VProcInfoManager* manager = VProcInfoManager::Get();
  VQ7Database* database = manager ? manager->GetDatabase() : nullptr;
  // Without a current manager the comment is asked for with a null database.
  auto comment = kelp::VRefPtr<VComment>::Adopt(
      VCommentManager::LoadObjectComment(database, kCommentType, methodID, true, nullptr, 0));
  if (comment) comment->Export(out, 0);
  // True only when some comment text was exported.
  return !out.IsEmpty();
}

bool SOAP_UseHTTPCompression(const IHTTPResponse* response) {
  if (!response || !response->GetRequest()) return false;
  const kelp::VHTTPHeader& headers = response->GetRequestHeader();
  auto contains = [](const kelp::VString& text, const char* part) {
    std::string folded = text.ToUTF8();
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return folded.find(part) != std::string::npos;
  };
  kelp::VString value;
  // Header values are matched as lowercase ASCII substrings, so a client is matched by part of its
  // user agent, and parameters such as q-values are not read.
  if (headers.GetHeaderValue(kelp::HEADER_USER_AGENT, value) && contains(value, "q7_http_client")) return true;
  if (headers.GetHeaderValue(kelp::VString("X-Q7WS-Compression"), value) && contains(value, "deflate")) return true;
  if (headers.GetHeaderValue(kelp::HEADER_ACCEPT_ENCODING, value))
    return contains(value, "deflate") || contains(value, "gzip");
  return false;
}
