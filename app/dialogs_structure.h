// The structure of the program's dialogs database, made from the text sources the program ships in
// its resources folder ("Dialogs/Source"):
//
//   Dialogs/Source/
//     Methods/NAME.txt     a project method: its text as "Get method code" gives it (a first line
//                          "//%attributes = {...}" may be there and is not code), named by the file
//     Tips/NUMBER.txt      a help tip: its number (1 to 32767) names the file, its first line is the
//                          tip's name (15 bytes at most), the other lines its text (255 at most)
//
// The structure is made the first time the program starts, into its caches folder
// ("Dialogs/dialq7.q7base/dialq7.Q7B" of $XDG_CACHE_HOME/Q7), and made again when the sources change
// (a digest of them is kept beside it). It is made in a folder of its own and then put in place, so a
// program that reads the previous one keeps reading it. A text that cannot be taken is reported with
// its file and the reason, and the others are taken all the same.
#pragma once

#include <string>

#include "platform/basalt/vfile_path.h"

// The folder of the sources in the resources folder given (empty when it is empty).
kelp::VFilePath GetDialogsSourcesFolder(const kelp::VFilePath& resourcesFolder);
// Where the structure lies in the caches folder given.
kelp::VFilePath GetDialogsStructurePlace(const kelp::VFilePath& cachesFolder);

// The structure made from sources into cachesFolder, or found there already made from the same
// sources: its path. An empty path when the sources are missing or the structure cannot be made; the
// reason is reported with the path in question. Texts that cannot be taken are reported too, one
// error each, but do not stop the making.
kelp::VFilePath PrepareDialogsStructure(const kelp::VFilePath& sources, const kelp::VFilePath& cachesFolder);

// Makes the next preparation make the structure at that path again (its digest is removed).
void ForgetDialogsStructure(const kelp::VFilePath& structure);

// Reports (shows at once) an error of the dialogs database's structure: the reason and the path it
// concerns.
void ReportDialogsStructureError(const std::string& reason, const kelp::VFilePath& path);
