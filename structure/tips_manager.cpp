// The help tips of a database, from its design resources or from its legacy resource chain.
#include "structure/tips_manager.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "core/text/legacy_handles.h"
#include "core/text/mac_text.h"
#include "platform/os/vresource_chain.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"

using kelp::VString;

namespace {

// Size of the name field of an index entry; a length byte above this is capped to it, so a name
// never runs into the tip number at offset 16.
constexpr int32_t kNameBytes = 15;

VString EntryName(const char* entry) {
  VString name;
  // A length byte of 20 reads only 15 bytes, converted from the application's script.
  MacStringToVString(entry + 1, std::min<int>(uint8_t(entry[0]), kNameBytes), name);
  return name;
}

// A length byte and its bytes (at most what the data hold) in the application's script.
VString TipText(const char* data, int64_t size) {
  VString text;
  // With no byte there is no length byte to read, so the text stays empty.
  if (size < 1) return text;
  // The length is also capped by the bytes that follow: 5 bytes of data with a length byte of 200
  // give 4 characters' worth.
  MacStringToVString(data + 1, std::min<int64_t>(uint8_t(data[0]), size - 1), text);
  return text;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// VTipsManager

bool VTipsManager::SanityCheck(bool, std::vector<std::pair<VString, int32_t>>& duplicates) {
  // The base keeps no index of its own to check, so it reports no duplicates.
  duplicates.clear();
  return true;
}

int32_t VTipsManager::NumberAt(const std::vector<char>& index, int64_t i) const {
  // Entry i starts at i * 18; its number sits after the length byte and the 15 name bytes. The
  // caller must keep i below the whole-entry count.
  const char* at = index.data() + i * kHelpTipEntrySize + 16;
  // Bytes 0x01 0x02 give 258; the int16_t cast sign-extends, so 0xFF 0xFE gives -2.
  if (fBigEndianNumbers) return int16_t(uint16_t(uint8_t(at[0]) << 8 | uint8_t(at[1])));
  int16_t number = 0;
  // Copying the two bytes avoids an unaligned 16-bit read from the byte buffer.
  std::memcpy(&number, at, 2);
  return number;
}

bool VTipsManager::DoGetOldTipName(int32_t number, VString& name) const {
  name.Clear();
  // Number 0 is refused before the index is even fetched.
  if (number == 0) return false;
  std::vector<char> index = GetIndex();
  // Integer division drops any tail shorter than a whole entry.
  int64_t count = int64_t(index.size()) / kHelpTipEntrySize;
  for (int64_t i = 0; i < count; ++i) {
    if (NumberAt(index, i) != number) continue;
    name = EntryName(index.data() + i * kHelpTipEntrySize);
    return true;
  }
  return false;
}

void VTipsManager::DoGetOldTipsList(std::vector<VString>& names, std::vector<int32_t>& numbers) const {
  std::vector<char> index = GetIndex();
  int64_t count = int64_t(index.size()) / kHelpTipEntrySize;
  // Both vectors are sized to the entry count first, so names[i] and numbers[i] always describe
  // the same entry.
  names.assign(size_t(count), VString());
  numbers.assign(size_t(count), 0);
  for (int64_t i = 0; i < count; ++i) {
    names[size_t(i)] = EntryName(index.data() + i * kHelpTipEntrySize);
    numbers[size_t(i)] = NumberAt(index, i);
  }
}

int32_t VTipsManager::GetOldTipID(const VString& name) const {
  // Zeroed 16-byte buffer shaped like an entry's name: a length byte and 15 bytes.
  unsigned char wanted[kNameBytes + 1] = {};
  VStringToMacPString(name, wanted, kNameBytes + 1);
  std::vector<char> index = GetIndex();
  int64_t count = int64_t(index.size()) / kHelpTipEntrySize;
  for (int64_t i = 0; i < count; ++i) {
    const char* entry = index.data() + i * kHelpTipEntrySize;
    int length = std::min<int>(uint8_t(entry[0]), kNameBytes);
    // The length and the bytes must both match; the first matching entry wins, so a later entry
    // with the same name is never returned.
    if (length == wanted[0] && std::memcmp(entry + 1, wanted + 1, size_t(length)) == 0) return NumberAt(index, i);
  }
  // 0 serves as "not found", the same number the lookups above refuse.
  return 0;
}

// ------------------------------------------------------------------------------------------------
// VTipsManager_resource

CPseudoResContainer* VTipsManager_resource::GetContainer() const {
  // A missing database or resource manager yields no container, which every caller treats as
  // having no tips.
  CPseudoResManager* manager = fDatabase ? fDatabase->GetResourceManager() : nullptr;
  return manager ? manager->GetDBResFile() : nullptr;
}

std::vector<char> VTipsManager_resource::GetIndex() const {
  // Taken from the container at every read, so that it is never older than the stored index.
  CPseudoResContainer* container = GetContainer();
  int16_t error = 0;
  char** index = container ? container->GetRes(kHelpTipsIndexResType, 0, &error) : nullptr;
  if (!index || !*index) return {};
  return std::vector<char>(*index, *index + gethsize(index));
}

int32_t VTipsManager_resource::GetOldTipsCount(bool) const {
  // The reload flag is not needed here, since GetIndex reads the container anew on every call.
  return int32_t(int64_t(GetIndex().size()) / kHelpTipEntrySize);
}

bool VTipsManager_resource::DoGetOldTipText(int32_t number, VString& text) const {
  text.Clear();
  CPseudoResContainer* container = GetContainer();
  int16_t error = 0;
  // Number 0 is never asked of the container; a missing text resource gives false.
  char** handle = container && number != 0 ? container->GetRes(kHelpTipTextResType, number, &error) : nullptr;
  if (!handle) return false;
  text = TipText(*handle, gethsize(handle));
  return true;
}

bool VTipsManager_resource::SanityCheck(bool repair, std::vector<std::pair<VString, int32_t>>& duplicates) {
  duplicates.clear();
  CPseudoResContainer* container = GetContainer();
  // Without a container there is nothing to check, so it counts as sane.
  if (!container) return true;
  int16_t error = 0;
  char** index = container->GetRes(kHelpTipsIndexResType, 0, &error);
  if (!index) {
    // A missing index counts as sane; repair stores an empty 'LiHe' 0 and writes it only if adding
    // it returned 0.
    if (repair) {
      char** empty = nouvhandle(0);
      if (empty && container->AddResHandle(empty, kHelpTipsIndexResType, 0, nullptr, true) == 0)
        container->WriteResource(empty);
    }
    return true;
  }
  std::vector<char> entries = GetIndex();
  int64_t count = int64_t(entries.size()) / kHelpTipEntrySize;
  std::vector<char> remaining;
  std::set<int32_t> seen;
  for (int64_t i = 0; i < count; ++i) {
    const char* entry = entries.data() + i * kHelpTipEntrySize;
    int32_t number = NumberAt(entries, i);
    // The first entry with a number is kept, later ones are reported: numbers 5, 7, 5 keep entries
    // 0 and 1 and report entry 2 as (its name, 5).
    if (seen.insert(number).second) {
      remaining.insert(remaining.end(), entry, entry + kHelpTipEntrySize);
      continue;
    }
    duplicates.push_back({EntryName(entry), number});
  }
  if (repair && !duplicates.empty()) {
    // The tail past the last whole entry is not an entry: it goes.
    if (sethsize(index, int64_t(remaining.size())) == 0) {
      if (!remaining.empty()) std::memcpy(*index, remaining.data(), remaining.size());
      container->WriteResource(index);
      // The stamp grows only when the index was really rewritten.
      ++fStamp;
    }
  }
  // False whenever duplicates were found, even when repair removed them.
  return duplicates.empty();
}

// ------------------------------------------------------------------------------------------------
// VLegacyTipsManager

VLegacyTipsManager::VLegacyTipsManager(VQ7Database* database)
    : VTipsManager(database), fChain(database ? database->GetResourceChain() : nullptr) {
  // The legacy index is read as it was written, so its numbers are big-endian.
  fBigEndianNumbers = true;
  std::string bytes;
  // A missing index leaves fIndex empty, so the count below is 0.
  if (fChain && fChain->GetResourceData(kelp::OsType(kHelpTipsIndexResType), 0, bytes))
    fIndex.assign(bytes.begin(), bytes.end());
  fCount = int32_t(int64_t(fIndex.size()) / kHelpTipEntrySize);
}

bool VLegacyTipsManager::DoGetOldTipText(int32_t number, VString& text) const {
  text.Clear();
  std::string bytes;
  // Resource numbers are 16-bit, so a number such as 40000 is refused without querying the chain.
  if (!fChain || number == 0 || number < INT16_MIN || number > INT16_MAX ||
      !fChain->GetResourceData(kelp::OsType(kHelpTipTextResType), kelp::sWORD(number), bytes))
    return false;
  text = TipText(bytes.data(), int64_t(bytes.size()));
  return true;
}
