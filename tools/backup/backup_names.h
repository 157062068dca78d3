// The names of backup archives, log archives and the settings file; the removal of one backup set;
// the path of the last backup; and the history of completed backups in the application's
// preferences.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"

class VQ7Database;

// "Name[0012].Q7BK": the archive of backup set number in the destination folder. Numbers of five
// digits and more are written whole.
void xBackupMakeBackupFileName(const kelp::VFilePath& destination, const kelp::VString& dataFileStem, int32_t number,
                               kelp::VString& outPath);
// "Name[0011].Q7BL", or "Name[0011-0002].Q7BL" when the journal sequence number is above 1.
void xBackupMakeLogFileName(const kelp::VFilePath& destination, const kelp::VString& dataFileStem, int32_t number,
                            int32_t sequence, kelp::VString& outPath);
// The archive of the set being made (current backup set + 1) for the open database's data file.
void xBackupComputeBackupFileName(const kelp::VFilePath& destination, kelp::VString& outPath);
// The log archive made by the same run (current backup set, the journal's sequence number).
void xBackupComputeLogFileName(const kelp::VFilePath& destination, VQ7Database* database, kelp::VString& outPath);

// True when name is exactly prefixLength long, or goes on with "." and one or more decimal digits.
bool HasNoneOrDotNumericalSuffix(const kelp::VString& name, kelp::VIndex prefixLength);
// Removes backup set n from the destination folder: the archive numbered n with its segments (into
// outArchives when given) and the log archive numbered n - 1 (into outLogs when given). Only the
// kinds whose list is given are removed; each list is emptied first and gets the paths deleted.
void xBackupRemoveArchives(const kelp::VFilePath& destination, const kelp::VString& dataFileStem, int32_t n,
                           std::vector<kelp::VString>* outArchives, std::vector<kelp::VString>* outLogs);
// The same for the open database's data file.
void xBackupRemoveArchives(const kelp::VFilePath& destination, int32_t n, std::vector<kelp::VString>* outArchives,
                           std::vector<kelp::VString>* outLogs);

// The settings file of a structure: "Preferences/Backup/Backup.xml" beside the structure file.
void xBackupGetXMLPrefFilePath(const kelp::VFilePath& structurePath, kelp::VFilePath& outPath);
// The settings file last loaded or saved for the open data file (kept with the data while it is
// open); empty when none.
void xBackupSetSettingsFilePathOfData(const kelp::VFilePath& path);
kelp::VFilePath xBackupGetSettingsFilePathOfData();
// The path of the last backup archive of the open database, read from the settings file the data
// last used: 0, or 205 with an empty path when it cannot be told.
kelp::VError xBackupGetLastBackupPath(kelp::VString& outPath);
kelp::VError xBackupGetLastBackupPath(const kelp::VFilePath& settingsFile, const kelp::VString& dataFilePath,
                                      kelp::VString& outPath);

// Adds a completed backup to the history of the application's preferences and keeps, when the
// settings number their sets, only the last N of this structure and data file (setCount: N, 0 for
// no trimming).
kelp::VError xBackupAddBackupFileToPref(const kelp::VString& archive, const kelp::VString& structure,
                                        const kelp::VString& data);
kelp::VError xBackupAddBackupFileToPref(const kelp::VString& archive, const kelp::VString& structure,
                                        const kelp::VString& data, int32_t setCount);
// The history, oldest first, as three parallel lists.
void xBackupGetBackupPrefData(std::vector<kelp::VString>& outArchives, std::vector<kelp::VString>& outStructures,
                              std::vector<kelp::VString>& outDatas);
