// The parameters record 'PRQ7' of the application's databases: its check and restoration, reload,
// write and edit under the database-settings lock. The layout is the structure's
// (structure/parameter_record.h); the database object keeps the record (VQ7Database::
// GetParameterRecord).
#pragma once

#include <cstdint>
#include <vector>

#include "structure/parameter_record.h"

class VQ7Database;
class VQ7UserLock;

// Reads 'PRQ7' 0 along the resource chain of database and checks it; when it is valid (or restored)
// it becomes the database's record. False when missing or damaged.
bool InitParameterRecord(VQ7Database* database);
// When the database is writable, with a structure container: reads the record again from it and
// checks it.
void ReloadParameterRecord(VQ7Database* database);
// True when record is valid, or was damaged and the user chose its previous version, which then
// replaces it (in record and in storage). The alerts say why it is not.
bool CheckParameterRecord(VQ7Database* database, std::vector<uint8_t>& record);
// Writes the database's record into the structure's container: first as its previous version, then
// itself. A damaged record in memory is not written (alert); false then, and when the write fails.
bool WriteParameterRecord(VQ7Database* database);
// Takes the database-settings lock; with it, reloads the record and gives it in *out. The lock (one
// reference) or null when refused (*out null then).
VQ7UserLock* BeginEditParameterRecord(VQ7Database* database, uint32_t flags, std::vector<uint8_t>** out,
                                      VQ7UserLock* lock);
// Writes the record when asked, lets the lock go and clears the reference.
void EndEditParameterRecord(VQ7Database* database, VQ7UserLock*& lock, bool write);

// Stores level as the object-tokenization level of the record (its version field: 23 reads methods
// with object notation, 22 without, unless the settings say otherwise) and writes the record, under
// the database-settings lock. False when the lock is refused or the database has no record.
bool WriteObjectTokenizationLevel(VQ7Database* database, int32_t level);

// An editing scope of the database's parameters record: it takes the database-settings lock and
// reloads the record; at its end (or Flush) it writes the record and lets the lock go. Without the
// lock there is no record (GetRecord null) and nothing is written.
class StParamEdit {
 public:
  // flags go to the lock manager; lock is a lock the caller may already hold.
  StParamEdit(VQ7Database* database, uint32_t flags, VQ7UserLock* lock = nullptr);
  StParamEdit(const StParamEdit&) = delete;
  StParamEdit& operator=(const StParamEdit&) = delete;
  ~StParamEdit();

  // The record to edit; null when the lock was refused or after Flush.
  std::vector<uint8_t>* GetRecord() const { return fRecord; }
  // While the lock is held: writes the record when asked and lets the lock go; then the scope ends.
  void Flush(bool write);

 private:
  VQ7Database* fDatabase;
  VQ7UserLock* fLock = nullptr;
  std::vector<uint8_t>* fRecord = nullptr;
};
