// The monitored objects that come and go while a server runs (connected users, processes, console
// lines) and the lists that hold them:
//   VObjectController        one object: the value controllers of one row, and its main brother when
//                            it belongs to a group of related objects;
//   VObjectsArrayController  the objects of one list, with the data version of every addition and
//                            deletion so that a reader behind by some versions learns only what changed,
//                            and the sibling groups;
//   VVersionToIDMultimap     the (version, ID) records of additions or deletions.
// All three stream themselves; objects and values inside a stream are typed items (monitor_stream.h),
// so a reader passes over a type it does not know.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
}

class VValueController;
class VObjectsArrayController;

// The value controllers handed out by the update rounds and queries (retained where said).
using VVCList = std::vector<VValueController*>;

// The types of object controllers; the arrays report the same numbers, the base array 100.
enum EObjectControllerType : int32_t {
  eVOC_User = 0,
  eVOC_Process = 1,
  eVOC_Console = 2,
  eVOC_BaseArray = 100,
};

// ---------------------------------------------------------------------------------------------
// The (version, ID) records of an array's additions or deletions, in version order; records of one
// version keep the order they were made in.
class VVersionToIDMultimap {
 public:
  virtual ~VVersionToIDMultimap() = default;

  void insert(int64_t version, int32_t id);
  void clear();
  // Each ID recorded after since, with the newest version recorded for it.
  void GetIDsSinceVersion(int64_t since, std::map<int32_t, int64_t>& out) const;
  // Erases the records of id (only the first with firstOnly); whether one was erased.
  bool EraseValue(int32_t id, bool firstOnly);
  // Erases the records up to upTo whose ID other also erases (EraseValue with firstOnly); their IDs
  // are appended to removed.
  void RemoveMatchingValues(int64_t upTo, VVersionToIDMultimap& other, std::vector<int32_t>& removed,
                            bool firstOnly);

  int32_t GetCount() const { return fCount; }
  bool IsChanged() const { return fChanged; }
  void SetChanged(bool changed) { fChanged = changed; }
  const std::multimap<int64_t, int32_t>& GetEntries() const { return fEntries; }

  // The count (int32), then each record: version (int64), ID (int32). A stream whose versions go
  // backwards or whose count is negative or more than the stream holds is refused, and the records
  // stay as they were.
  virtual kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0);
  virtual kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const;

 private:
  std::multimap<int64_t, int32_t> fEntries;  // version -> ID
  int32_t fCount = 0;                        // the number of records
  bool fChanged = false;                     // set by every change, cleared by the array's cleanup
};

// ---------------------------------------------------------------------------------------------
class VObjectController : public kelp::VObject, public kelp::IRefCountable {
 public:
  explicit VObjectController(const kelp::VString& name = kelp::VString());
  VObjectController(const VObjectController&) = delete;
  VObjectController& operator=(const VObjectController&) = delete;

  // A new object of the class of type (one reference), or null for a type without class here; a class
  // that is built installs its maker with SetFactoryCreator (which returns the one it replaces).
  static VObjectController* Factory(int32_t type);
  using Creator = std::function<VObjectController*(int32_t type)>;
  static Creator SetFactoryCreator(int32_t type, Creator creator);

  // ======== the virtual operations, in the order of the objects' table
  // Updates every value; each that counts as updated is retained and appended to updated.
  virtual bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version);
  virtual void AutoCheckNeedsTobeDeleted() {}
  // keep: leave the array's sibling lists untouched.
  virtual void SetMainBrother(VObjectController* brother, bool keep);
  virtual void CheckAndUpdateMainBrotherWithID();
  virtual int32_t GetControllerType() const = 0;
  // How many value controllers one row holds.
  virtual int32_t GetCountOfVVCsInOneRow() const = 0;
  virtual kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0);
  virtual kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const;
  // Told of every value added (_AddValue), so that a row can keep its values by role.
  virtual void UpdateAddedValueController(VValueController* value) { (void)value; }

  // ======== identity and values
  const kelp::VString& GetName() const { return fName; }
  int32_t GetID() const { return fID; }
  void _AddValue(VValueController* value);
  void _RemoveAllValues();
  // New references, or null.
  VValueController* RetainValueControllerWithID(int32_t id) const;
  VValueController* RetainValueControllerWithType(int32_t type) const;
  void GetAllValueControllers(VVCList& out, bool retain) const;
  void GetValueVariableNames(std::vector<kelp::VString>& out) const;
  void ForceNextUpdate(bool forced) const;
  void GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& out, bool* any) const;
  bool GetUpdatedOnce() const { return fUpdatedOnce; }

  // ======== variable names
  kelp::VString GetVariableName() const;
  kelp::VString GetIDVariableName() const;

  // ======== the array
  // Sets the flag and puts the object in its array's deletion list (true) or takes it out (false).
  void SetObjectNeedsToBeDeleted(bool needs);
  bool GetObjectNeedsToBeDeleted() const { return fNeedsToBeDeleted; }
  void SetParentArrayController(VObjectsArrayController* array);
  VObjectsArrayController* GetParentArrayController() const { return fArray; }

  // ======== main brother
  VObjectController* GetMainBrother() const { return fMainBrother; }
  int32_t GetMainBrotherID() const { return fMainBrotherID; }
  bool GetMainBrotherChanged() const { return fMainBrotherChanged; }
  void SetMainBrotherChanged(bool changed) { fMainBrotherChanged = changed; }
  void SetMainBrotherForID(int32_t id);
  void SetReadValuesInMainBrother(bool read);
  bool GetReadValuesInMainBrother() const { return fReadValuesInMainBrother; }
  // A sibling whose values are shown through its main brother.
  bool ShouldBeAlwaysHidden() const;
  void UpdateVVCSiblingsWithIDs(bool force);

 protected:
  ~VObjectController() override;

 private:
  friend class VObjectsArrayController;

  kelp::VString fName;
  int32_t fID;
  mutable kelp::VString fVariableName;    // built from the array's name
  mutable kelp::VString fIDVariableName;  // the variable name and "_ID", built on first request
  mutable bool fVariableNameToRebuild = false;  // set when the object is given an array
  std::unordered_map<kelp::VString, VValueController*> fValuesByName;  // the first of a name wins
  std::map<int32_t, VValueController*> fValuesByID;                     // the first of an ID wins
  std::vector<VValueController*> fValues;  // retained, in the order added: the owning references
  bool fNeedsToBeDeleted = false;
  VObjectsArrayController* fArray = nullptr;  // not retained
  VObjectController* fMainBrother = nullptr;  // retained unless this
  int32_t fMainBrotherID = 0;
  bool fMainBrotherChanged = false;
  bool fReadValuesInMainBrother = true;
  bool fUpdatedOnce = false;
};

// ---------------------------------------------------------------------------------------------
class VObjectsArrayController : public kelp::VObject, public kelp::IRefCountable {
 public:
  VObjectsArrayController();
  VObjectsArrayController(const VObjectsArrayController&) = delete;
  VObjectsArrayController& operator=(const VObjectsArrayController&) = delete;

  // ======== the virtual operations, in the order of the arrays' table
  virtual int32_t GetControllerType() const { return eVOC_BaseArray; }
  virtual bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version);
  virtual kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0);
  virtual kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const;
  virtual kelp::VError ReadModifiedSiblingsFromStream(kelp::VStream* stream);
  virtual kelp::VError WriteModifiedSiblingsToStream(kelp::VStream* stream, int64_t version) const;
  // Called just before the array drops a deleted object.
  virtual void WillReleaseObjectController(VObjectController* object) { (void)object; }

  // ======== names (setters ignore an empty text)
  void SetName(const kelp::VString& name);
  kelp::VString GetName() const;
  void SetGlobalUpdateVariableName(const kelp::VString& name);
  kelp::VString GetGlobalUpdateVariableName() const;
  void SetSortIsNeededVariableName(const kelp::VString& name);
  kelp::VString GetSortIsNeededVariableName() const;
  int32_t GetID() const { return fID; }
  void SetMergeSiblings(bool merge) { fMergeSiblings = merge; }
  bool GetMergeSiblings() const { return fMergeSiblings; }

  // ======== objects
  // Adds object, recording the addition at version when it is above 0; nothing for version 0 (-1 adds
  // without record, as objects read from a stream are).
  void AddObject(VObjectController* object, int64_t version);
  // Drops the object of id, recording the deletion at version; nothing for a version of 0 or less.
  void DeleteObjectWithID(int32_t id, int64_t version);
  void AddObjectToDeletionList(VObjectController* object);
  void RemoveObjectFromDeletionList(VObjectController* object);
  bool _CleanUnneededObjects(int64_t version);
  void _DeleteAllObjects();
  int32_t GetCount() const;
  // Borrowed; the object at index in the order added, or null.
  VObjectController* GetObjectAt(int32_t index) const;
  VObjectController* GetObjectWithID(int32_t id) const;
  // New references, or null.
  VObjectController* RetainObjectWithID(int32_t id) const;
  VValueController* RetainValueControllerWithID(int32_t id) const;
  VValueController* RetainValueControllerWithType(int32_t type) const;

  // ======== versions
  void GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& values,
                                         std::vector<int32_t>& objects) const;
  int32_t GetCoutOfVVCs() const;
  // Empties out (without releasing) and appends every value of every object, retained.
  void GetRetainedVVCList(VVCList& out) const;
  void GetAddedAndDeletedObjectsWithNoIntersectionSince(int64_t since, std::map<int32_t, int64_t>& added,
                                                        std::map<int32_t, int64_t>& deleted) const;
  void CleanupAddedAndDeletedObjects(int64_t upToVersion);
  std::vector<kelp::VString> GetDeletedVariableNamesWithID(int32_t id) const;
  const VVersionToIDMultimap& GetAddedObjects() const { return fAddedObjects; }
  const VVersionToIDMultimap& GetDeletedObjects() const { return fDeletedObjects; }

  // ======== siblings
  void AddToSibling(VObjectController* main, VObjectController* sibling);
  void RemoveFromSibling(VObjectController* main, VObjectController* sibling);
  void RemoveSibling(VObjectController* main);
  // The siblings of main (empty when it has no group).
  std::vector<VObjectController*> GetSiblings(VObjectController* main) const;
  bool HasSiblingGroup(VObjectController* main) const;
  void UpdateVOCSiblingsWithIDs(bool force);
  void UpdateVVCSiblingsWithIDs(bool force);

 protected:
  ~VObjectsArrayController() override;

  mutable kelp::VCriticalSection fLock;  // re-entered by operations that call each other

 private:
  kelp::VString fName;
  int32_t fID;
  std::vector<VObjectController*> fObjects;             // retained, in the order added
  std::map<int32_t, VObjectController*> fObjectsByID;  // the first object of an ID wins
  std::map<int32_t, std::vector<kelp::VString>> fDeletedVariableNames;  // kept until cleanup
  VVersionToIDMultimap fDeletedObjects;
  VVersionToIDMultimap fAddedObjects;
  std::vector<VObjectController*> fDeletionList;  // not retained
  std::map<VObjectController*, std::vector<VObjectController*>> fSiblings;  // main -> siblings
  kelp::VString fGlobalUpdateVariableName;
  kelp::VString fSortIsNeededVariableName;
  bool fMergeSiblings = true;
};
