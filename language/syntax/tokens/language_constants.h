// Named constants of the language: their lists (one per database or plug-in, loaded from XLIFF
// groups of resource type "x-Q7K#" and from legacy 'Q7K#' resources), the process-wide manager that
// answers lookups across the registered lists (name to token, token to name and value, value to
// name, groups, prefixes, enumeration), and the cache that turns token strings into strings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VResourceChain;
class VValueSingle;
}  // namespace kelp
class VQ7LocalizationManager;
struct champoper;
struct champvar_template;
using ChampVar = champvar_template;

// The resource type of legacy constant groups, and the XLIFF resource type of constant groups.
constexpr kelp::OsType kConstantsResourceType = kelp::MakeOsType("Q7K#");
inline constexpr char kConstantsXLIFFResType[] = "x-Q7K#";
// Groups numbered from here on key their constants by name rather than by group and index.
constexpr int32_t kFirstNamedConstantGroup = 15000;

// One constant.
class VQ7Constant : public kelp::VObject {
 public:
  VQ7Constant(const kelp::VString& name, int32_t key, int16_t group, int16_t index,
              std::unique_ptr<kelp::VValueSingle> value);
  ~VQ7Constant() override;

  const kelp::VString& GetName() const { return fName; }
  int32_t GetKey() const { return fKey; }
  int16_t GetGroup() const { return fGroup; }
  int16_t GetIndex() const { return fIndex; }
  // May be null.
  const kelp::VValueSingle* GetValue() const { return fValue.get(); }
  // The token form (kind 36): for a group below 15000 the 5-byte reference (group, index); otherwise
  // the name as a UTF-8 token string (at most 255 bytes).
  void BuildToken(champoper& token) const;

 private:
  kelp::VString fName;
  int32_t fKey;     // group × 65536 + index below group 15000; else the name's number in its list
  int16_t fGroup;
  int16_t fIndex;   // from 1
  std::unique_ptr<kelp::VValueSingle> fValue;
};

using VQ7ConstantGroup = std::vector<VQ7Constant*>;

// The order of names: collated, letter case ignored, accents significant.
struct VQ7ConstantNameLess {
  bool operator()(const kelp::VString& a, const kelp::VString& b) const;
};

// The constants of one owner (a database, a plug-in).
class VQ7ConstantList : public kelp::VObject, public kelp::IRefCountable {
 public:
  // A new list (one reference for the caller) loaded from the XLIFF groups of resource type
  // "x-Q7K#" of groups (or of strings when groups is null) when strings is given, key texts always
  // localized by strings; then from the 'Q7K#' resources of resources when given. Null when no
  // group was loaded. Each argument may be null.
  static VQ7ConstantList* Create(VQ7LocalizationManager* strings, VQ7LocalizationManager* groups,
                                 kelp::VResourceChain* resources);

  // The constant of a kind-36 token: by key for a reference, else by name. Null when unknown.
  const VQ7Constant* FindByToken(const champoper& token) const;
  const VQ7Constant* FindByName(const kelp::VString& name) const;
  // The name of the first constant of the first group numbered group whose value is the longint
  // value; false when none.
  bool GetNameFromValue(int16_t group, kelp::sLONG value, kelp::VString& outName) const;
  // The token of the constant of that name; false when none.
  bool BuildTokenFromName(const kelp::VString& name, champoper& token) const;
  // Appends the names beginning with prefix (case and accents ignored), in name order.
  void FindBeginsWith(const kelp::VString& prefix, std::vector<kelp::VString>& names) const;
  // Appends the group names, in name order.
  void GetGroupNames(std::vector<kelp::VString>& names) const;
  const VQ7ConstantGroup* GetGroupContents(const kelp::VString& name) const;
  const VQ7ConstantGroup* GetFirstGroupContentsByResourceID(int16_t number) const;
  // Calls callback for every constant in the order of the key map; false as soon as it answers false.
  bool Enumerate(bool (*callback)(void* data, const VQ7Constant& constant), void* data) const;

  size_t CountConstants() const { return fByKey.size(); }

 protected:
  ~VQ7ConstantList() override;

 private:
  VQ7ConstantList();

  void LoadXLIFF(VQ7LocalizationManager* strings, VQ7LocalizationManager* groups);
  void LoadResources(kelp::VResourceChain* resources);
  // Adds a constant to group unless its value does not parse or its key or name (groups from 15000)
  // is taken.
  void _AddOneConstant(VQ7ConstantGroup& group, int16_t number, int16_t index, const kelp::VString& name,
                       const kelp::VString& valueText, bool fromResources);
  // Adds a group: under its number always, under its name unless a group has that name already.
  void AddGroup(std::unique_ptr<VQ7ConstantGroup> group, int16_t number, const kelp::VString& name);

  std::unordered_map<int32_t, std::unique_ptr<VQ7Constant>> fByKey;  // owns the constants
  std::map<kelp::VString, VQ7Constant*, VQ7ConstantNameLess> fByName;
  int32_t fNextNameNumber = 1;     // the number the next new name of groups from 15000 gets
  std::map<kelp::VString, int32_t, VQ7ConstantNameLess> fNameNumbers;
  std::map<kelp::VString, VQ7ConstantGroup*, VQ7ConstantNameLess> fGroupsByName;
  std::multimap<int16_t, VQ7ConstantGroup*> fGroupsByNumber;
  std::vector<std::unique_ptr<VQ7ConstantGroup>> fGroups;  // owns the group vectors
};

// The value of a constant's value text. From XLIFF, a text without ':' is read by the XML value
// reader (null when it gives nothing), and a ':' not followed by exactly one character makes the whole
// text a string; from resources, a text without ':' is a longint. Otherwise the character after the
// last ':' types the text before it: I/L a longint, R a real (the first ',' read as '.'), S/T a
// string, in either case; any other gives null.
std::unique_ptr<kelp::VValueSingle> ParseConstantValue(const kelp::VString& text, bool fromResources);

// The registered lists, in registration order. One process-wide instance, unlocked: lists are
// registered and unregistered while databases and plug-ins open and close.
class VQ7ConstantsManager : public kelp::VObject {
 public:
  // The instance, created at the first call.
  static VQ7ConstantsManager* Get();
  // At quit: destroys the instance (releasing every list); a later Get makes a new one.
  static void UnloadConstants();

  // Appends and retains a list not registered yet; Unregister removes and releases it.
  void Register(VQ7ConstantList* list);
  void Unregister(VQ7ConstantList* list);

  // The value of the first constant of that name that has one; null when none.
  const kelp::VValueSingle* GetValue(const kelp::VString& name) const;
  // The value of the first constant found for a kind-36 token; null when none.
  const kelp::VValueSingle* GetValue(const champoper& token) const;
  // That value converted into cell (released first); without one the cell is undefined and the
  // answer false.
  bool GetValue(const champoper& token, ChampVar& cell) const;
  // The constant's name, true, when a list knows the token; otherwise false and, for a reference,
  // U+2018 "k" group ";" index U+2018, else the token's own name text.
  bool GetName(const champoper& token, kelp::VString& outName) const;
  bool GetName(int16_t group, int16_t index, kelp::VString& outName) const;
  bool GetNameFromValue(int16_t group, kelp::sLONG value, kelp::VString& outName) const;
  bool BuildTokenFromName(const kelp::VString& name, champoper& token) const;
  bool Enumerate(bool (*callback)(void* data, const VQ7Constant& constant), void* data) const;
  // Appends, list by list, the names that begin with prefix; unless all, stops after the first list
  // that brings the result above 2 names.
  void FindBeginsWith(const kelp::VString& prefix, std::vector<kelp::VString>& names, bool all) const;
  void GetGroupNames(std::vector<kelp::VString>& names) const;
  const VQ7ConstantGroup* GetGroupContents(const kelp::VString& name) const;
  const VQ7ConstantGroup* GetFirstGroupContentsByResourceID(int16_t number) const;

  ~VQ7ConstantsManager() override;

 private:
  VQ7ConstantsManager() = default;
  const VQ7Constant* FindByToken(const champoper& token) const;

  std::vector<kelp::VRefPtr<VQ7ConstantList>> fLists;
};

// Strings for the token strings of lines (UTF-8, length-prefixed), each made once: the interpreter
// asks for the string of a name or text it meets in a line.
class VQ7TokenStringMap : public kelp::VObject {
 public:
  VQ7TokenStringMap();
  ~VQ7TokenStringMap() override;

  // The string of the token string pstr. The reference may move when later strings are added: use it
  // at once. The shared empty string when memory runs out.
  const kelp::VString& GetString(const unsigned char* pstr);

  size_t GetPoolCapacity() const { return fPoolCapacity; }

 private:
  struct Hash {
    const VQ7TokenStringMap* fMap;
    size_t operator()(uint32_t offset) const;
  };
  struct Equal {
    const VQ7TokenStringMap* fMap;
    bool operator()(uint32_t a, uint32_t b) const;
  };

  std::unique_ptr<unsigned char[]> fPool;  // copies of the token strings seen, one after another
  size_t fPoolUsed = 0;
  size_t fPoolCapacity = 0;                // grown in steps of 8192 bytes
  std::vector<kelp::VString> fStrings;
  std::unordered_map<uint32_t, size_t, Hash, Equal> fIndexes;  // pool offset of a token string → index
};
