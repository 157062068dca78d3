// VLayoutDocument: the document of one form as the designer stores it (its pages and their objects),
// and LayoutObject, one object of it. Form documents cannot be read yet: this is the least of them,
// a stand-in on which the method commands find a form object by name. ReadLayout fails (as a read of
// a damaged form does), so a document never holds a page.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class VQ7Database;
class VStrataTableProxy;

// One object of a form document.
class LayoutObject {
 public:
  virtual ~LayoutObject() = default;
  virtual void GetName(kelp::VString& out) const = 0;
  // The method number of the object's method; 0 when it has none.
  virtual int32_t GetNumProc() const = 0;
};

// Walks the objects of a page from the first one given (with the flags the method commands pass:
// false, true, true); Current is null at the end.
class LayoutObjectIterator {
 public:
  LayoutObjectIterator(LayoutObject* first, bool, bool, bool) : fCurrent(first) {}
  LayoutObject* Current() const { return fCurrent; }
  // No document holds objects yet: the walk ends after the first.
  LayoutObjectIterator& operator++() {
    fCurrent = nullptr;
    return *this;
  }

 private:
  LayoutObject* fCurrent;
};

class VLayoutDocument : public kelp::VObject, public kelp::IRefCountable {
 public:
  // An empty document of form formID of the table (null for a project form) of database; one
  // reference for the caller.
  VLayoutDocument(VStrataTableProxy* table, int32_t formID, int32_t, VQ7Database* database)
      : fTable(table), fFormID(formID), fDatabase(database) {}

  // Reads the stored document; true on success. No form document reader exists yet: false.
  bool ReadLayout(int32_t options) {
    (void)options;
    return false;
  }
  // One less than the number of pages; negative when there is none.
  int32_t GetPageCount() const { return -1; }
  // The first object of page n; null when none.
  LayoutObject* GetFirstOfPage(int32_t) const { return nullptr; }

  VStrataTableProxy* GetTable() const { return fTable; }
  int32_t GetFormID() const { return fFormID; }
  VQ7Database* GetDatabase() const { return fDatabase; }

 protected:
  ~VLayoutDocument() override = default;

 private:
  VStrataTableProxy* fTable;
  int32_t fFormID;
  VQ7Database* fDatabase;
};
