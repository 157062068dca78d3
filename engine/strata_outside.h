// Field values kept outside the data file. A text, BLOB or picture value of a record can be kept in
// a file of its own (kelp's outside path of values, platform/basalt/vvalue_outside.h): the record
// writes it there when it is saved and reads it back when it is loaded, and the data file keeps only
// where it is.
//
// Where the files may be: below the folder of the data file, and nowhere else. A relative outside
// path is relative to the data's external data folder ("Name.ExternalData" beside the data file
// "Name.Q7D"), so "../x.txt" is the file "x.txt" beside the data file; "*" asks for a file that the
// engine chooses in the external data folder when the record is saved. A path that leads out of
// the data file's folder (by "..", by a symbolic link or as an absolute path elsewhere), one that
// names a symbolic link, a device or anything else that is no plain file, and one that names the
// data file or the database's other files is refused (VE_FILE_ACCESS_DENIED).
//
// Outside values are read through records only: queries, sorts and exports of the data file see
// them as null.
#pragma once

#include "platform/basalt/types.h"

class CStrataRecord;

// Installs the outside store of the record's data on the record's own value of field, so that its
// outside path can be set (and checked), resolved and reloaded. False, with nothing installed, for a
// field whose values cannot be kept outside (only text, BLOB and picture fields can), a record of
// another engine or one whose base has no data file.
bool PrepareOutsideValue(CStrataRecord* record, kelp::sLONG field);
