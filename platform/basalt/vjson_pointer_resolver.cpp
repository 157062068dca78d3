// VJSONPointerResolver: references inside JSON values resolved in place, files confined to a base
// folder.
#include "platform/basalt/vjson_pointer_resolver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_parser.h"

namespace kelp {

namespace {

// How many references may lead through one another before the chain is refused.
constexpr sLONG kMaxReferenceDepth = 32;

const VString kRefName(u"$ref");

// The "$ref" text of a reference object; false for any other value.
bool GetReference(const VJSONValue& value, VString& ref) {
  VJSONObject* object = value.GetObject();
  if (!object) return false;
  VJSONValue text = object->GetProperty(kRefName);
  // An object whose "$ref" is missing or not a string is no reference, and it is walked like any
  // other object.
  if (!text.IsString()) return false;
  text.GetString(ref);
  return true;
}

// Appends one pointer token, escaping "~" as "~0" and "/" as "~1": the name "a/b~c" adds
// "/a~1b~0c".
void AppendToken(std::u16string& path, std::u16string_view name) {
  path.push_back(u'/');
  for (char16_t c : name) {
    if (c == u'~') path += u"~0";
    else if (c == u'/') path += u"~1";
    else path.push_back(c);
  }
}

// The tokens of a JSON pointer ("" none; otherwise it starts with "/"), unescaped.
bool SplitPointer(std::u16string_view pointer, std::vector<std::u16string>& tokens) {
  if (pointer.empty()) return true;
  if (pointer[0] != u'/') return false;
  std::u16string token;
  // The loop runs to i == size so that the last token is pushed too: "/" gives one empty token,
  // and "/a//b" gives "a", "", "b".
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == u'/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] == u'~') {
      // A "~" must be followed by 0 or 1. Each escape is decoded once, left to right, so "~01"
      // becomes "~1", not "/".
      if (i + 1 >= pointer.size() || (pointer[i + 1] != u'0' && pointer[i + 1] != u'1')) return false;
      token.push_back(pointer[++i] == u'0' ? u'~' : u'/');
    } else {
      token.push_back(pointer[i]);
    }
  }
  return true;
}

// Whether location lies at or under pointer (both JSON pointers of one document).
bool IsAtOrUnder(const std::u16string& location, const std::u16string& pointer) {
  // Compares whole tokens: "/a/b" is under "/a", but "/a/bc" is not under "/a/b". Every location
  // is under the empty pointer, the whole document.
  if (location.size() < pointer.size() || location.compare(0, pointer.size(), pointer) != 0) return false;
  return location.size() == pointer.size() || location[pointer.size()] == u'/';
}

// A text with a URL scheme ("http:", "file:"): letters, digits, "+", "-" or "." before a ":" that
// comes before any "/".
bool HasScheme(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    // A colon first in the text is no scheme. A drive letter such as "c:" counts as a scheme and
    // is refused like a URL.
    if (c == u':') return i > 0;
    bool schemeChar = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (i > 0 && ((c >= u'0' && c <= u'9') ||
                                                                                         c == u'+' || c == u'-' || c == u'.'));
    if (!schemeChar) return false;
  }
  return false;
}

// The real path of an existing path (symbolic links followed); empty with errno set when it has none.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::string();
  return std::string(buffer);
}

}  // namespace

VJSONPointerResolver::VJSONPointerResolver(const VJSONValue& value, const VFilePath& baseFolder)
    : fBaseFolder(baseFolder), fErrors(VRefPtr<VJSONArray>::Adopt(new VJSONArray())) {
  fMain.fRoot = value;
  fMain.fFolder = baseFolder;
  // fRealBase stays empty when the base is not an existing folder or has no real path, and then
  // _LoadDocument refuses every file reference.
  if (baseFolder.IsValid() && baseFolder.IsFolder()) {
    fRealBase = RealPath(baseFolder.GetPath().ToUTF8());
    // The trailing "/" keeps the later prefix test from taking "/base2/x" as lying inside "/base".
    if (!fRealBase.empty() && fRealBase.back() != '/') fRealBase.push_back('/');
  }
}

bool VJSONPointerResolver::ResolveRecursively(VJSONValue& value, bool merge) {
  fMerge = merge;
  // Errors pile up in fErrors across calls, so success means this call added none.
  VIndex before = fErrors->GetCount();
  _ResolveTree(fMain, value, std::u16string(), 0);
  // Only a container root is replaced, so references resolved by later calls navigate the resolved
  // tree.
  if (fMain.fRoot.IsObject() || fMain.fRoot.IsArray()) fMain.fRoot = value;
  return fErrors->GetCount() == before;
}

void VJSONPointerResolver::_AddError(sLONG code, const std::string& message, const std::u16string& path,
                                     const VString& ref) {
  auto error = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  error->SetProperty(VString("code"), VJSONValue(Real(code)));
  error->SetProperty(VString("message"), VJSONValue(VString(message)));
  error->SetProperty(VString("path"), VJSONValue(VString(std::u16string_view(path))));
  error->SetProperty(VString("reference"), VJSONValue(ref));
  fErrors->Push(VJSONValue(error.Get()));
}

void VJSONPointerResolver::_ResolveTree(Document& document, VJSONValue& value, const std::u16string& path,
                                        sLONG depth) {
  // A reference object is replaced by its target (merged with its other properties when asked).
  auto resolve = [&](const VJSONValue& reference, const std::u16string& at, VJSONValue& out) -> bool {
    VString ref;
    GetReference(reference, ref);
    VJSONValue target;
    if (!_ResolveReference(document, ref, at, depth, target)) return false;
    VJSONObject* referenceObject = reference.GetObject();
    // A lone "$ref" (count below 2), a target that is no object, or merging turned off all give
    // the target itself, unmerged.
    if (!fMerge || !target.IsObject() || referenceObject->GetCount() < 2) {
      out = target;
      return true;
    }
    // Merging builds a new object, so the target stays unchanged for other references. Its
    // properties come first, and siblings of "$ref" with the same name override them.
    auto merged = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
    for (VJSONPropertyConstOrderedIterator it(target.GetObject()); it.IsValid(); ++it)
      merged->SetProperty(it.GetName(), it.GetValue());
    for (VJSONPropertyConstOrderedIterator it(referenceObject); it.IsValid(); ++it) {
      if (it.GetName() == kRefName) continue;
      VJSONValue sibling = it.GetValue();
      std::u16string siblingPath = at;
      AppendToken(siblingPath, it.GetName().View());
      // Siblings are resolved at their own pointer and at the same depth, since they lie beside
      // the reference, not behind it.
      _ResolveTree(document, sibling, siblingPath, depth);
      merged->SetProperty(it.GetName(), sibling);
    }
    out = VJSONValue(merged.Get());
    return true;
  };

  VString ref;
  if (GetReference(value, ref)) {
    VJSONValue resolved;
    // On failure the reference object stays in place; the reason is already in fErrors.
    if (resolve(value, path, resolved)) value = resolved;
    return;
  }
  if (!value.IsObject() && !value.IsArray()) return;
  std::vector<std::pair<VJSONValue, std::u16string>> stack;
  const void* root = value.IsObject() ? static_cast<const void*>(value.GetObject()) : value.GetArray();
  // Containers are known by address, so one shared by several parents, or reached again through a
  // cycle, is walked once.
  if (!fVisited.insert(root).second) return;
  fWalked.push_back(value);
  stack.emplace_back(value, path);
  while (!stack.empty()) {
    auto [container, at] = std::move(stack.back());
    stack.pop_back();
    auto visit = [&](VJSONValue child, const std::u16string& childPath, auto&& store) {
      if (GetReference(child, ref)) {
        VJSONValue resolved;
        if (resolve(child, childPath, resolved)) store(resolved);
        return;
      }
      const void* key = child.IsObject() ? static_cast<const void*>(child.GetObject())
                                         : static_cast<const void*>(child.GetArray());
      if (!key || !fVisited.insert(key).second) return;
      fWalked.push_back(child);
      stack.emplace_back(std::move(child), childPath);
    };
    if (VJSONObject* object = container.GetObject()) {
      for (VIndex i = 0; i < object->GetCount(); ++i) {
        VString name = object->GetNthName(i);
        std::u16string childPath = at;
        AppendToken(childPath, name.View());
        // store writes the resolved value back under the same name or index, replacing the
        // reference in place.
        visit(object->GetNthValue(i), childPath,
              [&](const VJSONValue& resolved) { object->SetProperty(name, resolved); });
      }
    } else if (VJSONArray* array = container.GetArray()) {
      for (VIndex i = 0; i < array->GetCount(); ++i) {
        std::u16string childPath = at;
        AppendToken(childPath, VString().AppendLong(i).View());
        visit(array->GetNth(i), childPath, [&](const VJSONValue& resolved) { array->SetNth(i, resolved); });
      }
    }
  }
}

bool VJSONPointerResolver::_ResolveReference(Document& document, const VString& ref, const std::u16string& path,
                                             sLONG depth, VJSONValue& out) {
  // kMaxReferenceDepth bounds chains in which a target's own references lead on, each step one
  // deeper.
  if (depth >= kMaxReferenceDepth) {
    _AddError(kErrorTooDeep, "too many references inside one another", path, ref);
    return false;
  }
  std::u16string_view text = ref.View();
  size_t hash = text.find(u'#');
  std::u16string_view filePart = text.substr(0, hash);
  // For "other.json#/a/0", filePart is "other.json" and pointer is "/a/0". "#/a" stays in this
  // document, and a text without "#" designates a whole file.
  std::u16string pointer(hash == std::u16string_view::npos ? std::u16string_view() : text.substr(hash + 1));
  Document* target = &document;
  if (!filePart.empty()) {
    target = _LoadDocument(document, VString(filePart), path, ref);
    if (!target) return false;
  }
  std::vector<std::u16string> tokens;
  // A pointer that does not start with "/", such as "#a", or that has a bad "~" escape, designates
  // nothing.
  if (!SplitPointer(pointer, tokens)) {
    _AddError(kErrorNotFound, "the reference is not a JSON pointer", path, ref);
    return false;
  }
  // A reference at "/a/b" to "#/a" would have to contain itself. This check holds only within one
  // document.
  if (target == &document && IsAtOrUnder(path, pointer)) {
    _AddError(kErrorCyclic, "the reference lies inside what it designates", path, ref);
    return false;
  }
  std::string key = target->fKey + "#" + VString(std::u16string_view(pointer)).ToUTF8();
  // fInProgress holds the targets of the current chain and drops each on return. Two references to
  // one target in turn both succeed, while a chain that comes back to its start is refused.
  if (!fInProgress.insert(key).second) {
    _AddError(kErrorCyclic, "the reference leads back to itself", path, ref);
    return false;
  }
  bool found = true;
  VJSONValue current = target->fRoot;
  std::u16string currentPath;
  VString innerRef;
  // A reference met on the way is followed before the next token, so a pointer may pass through
  // references. currentPath is how far into the target the walk has come, and it is the path that
  // errors report.
  auto followReference = [&]() {
    if (!GetReference(current, innerRef)) return true;
    VJSONValue resolved;
    if (!_ResolveReference(*target, innerRef, currentPath, depth + 1, resolved)) return false;
    current = resolved;
    return true;
  };
  for (const std::u16string& token : tokens) {
    if (!followReference()) {
      found = false;
      break;
    }
    if (VJSONObject* object = current.GetObject()) {
      VString name{std::u16string_view(token)};
      found = object->HasProperty(name);
      if (found) current = object->GetProperty(name);
    } else if (VJSONArray* array = current.GetArray()) {
      VIndex index = 0;
      // At most nine digits, so that the index cannot overflow; no leading zero.
      found = !token.empty() && token.size() <= 9 && (token.size() == 1 || token[0] != u'0');
      for (size_t i = 0; found && i < token.size(); ++i) {
        char16_t c = token[i];
        if (c < u'0' || c > u'9') found = false;
        else index = index * 10 + (c - u'0');
      }
      found = found && index < array->GetCount();
      if (found) current = array->GetNth(index);
    } else {
      found = false;
    }
    if (!found) {
      _AddError(kErrorNotFound, "the pointer designates nothing", path, ref);
      break;
    }
    AppendToken(currentPath, token);
  }
  // The value designated may itself be a reference. Its own tree is then resolved inside the
  // target document, in place, one deeper.
  if (found) found = followReference();
  if (found) _ResolveTree(*target, current, pointer, depth + 1);
  // The key goes whether or not the reference resolved, so a failure does not block later
  // references to the same target.
  fInProgress.erase(key);
  if (found) out = current;
  return found;
}

VJSONPointerResolver::Document* VJSONPointerResolver::_LoadDocument(Document& from, const VString& relative,
                                                                    const std::u16string& path, const VString& ref) {
  VFilePath file;
  // Paths are taken relative to the folder of the referring document. URLs and other names with a
  // scheme are refused outright.
  if (fRealBase.empty() || HasScheme(relative.View()) || !VFilePath::ResolveRelative(from.fFolder, relative, file) ||
      !file.IsFile()) {
    _AddError(kErrorOutsideFolder, "the file lies outside the base folder", path, ref);
    return nullptr;
  }
  std::string real = RealPath(file.GetPath().ToUTF8());
  if (real.empty()) {
    _AddError(kErrorFileMissing, "the file does not exist", path, ref);
    return nullptr;
  }
  // The test runs on the real path, so a symbolic link inside the base folder that points outside
  // it is refused.
  if (real.compare(0, fRealBase.size(), fRealBase) != 0) {
    _AddError(kErrorOutsideFolder, "the file lies outside the base folder", path, ref);
    return nullptr;
  }
  // Files are cached by real path, so two spellings of one file share one Document and are parsed
  // once. Failed loads are not cached.
  auto cached = fFiles.find(real);
  if (cached != fFiles.end()) return &cached->second;
  VFilePath realPath;
  realPath.FromFullPath(VString(real));
  VJSONValue root;
  VError err;
  {
    // What the importer reports is this resolver's data, not an error of the caller.
    StErrorContextInstaller quiet(false);
    auto file = VRefPtr<VFile>::Adopt(new VFile(realPath));
    err = VJSONImporter::ParseFile(*file, root);
  }
  if (err != VE_OK) {
    // Only the importer's syntax, number, string and depth errors mean the file is not JSON; any
    // other error counts as unreadable.
    bool notJSON = err == VE_JSON_SYNTAX_ERROR || err == VE_JSON_INVALID_NUMBER || err == VE_JSON_INVALID_STRING ||
                   err == VE_JSON_TOO_DEEP;
    _AddError(notJSON ? kErrorFileNotJSON : kErrorFileMissing,
              notJSON ? "the file is not JSON text" : "the file cannot be read", path, ref);
    return nullptr;
  }
  Document& document = fFiles[real];
  document.fRoot = root;
  document.fFolder = realPath;
  // A loaded file's folder is the parent of its real path, so its own relative references start
  // from where it really lies.
  document.fFolder.ToParent();
  document.fKey = real;
  return &document;
}

}  // namespace kelp
