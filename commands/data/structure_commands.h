// The structure as an XML text and back, and the SQL export of a selection or of the whole data.
#pragma once

#include <cstdint>

struct runtimeq7Link;
struct StrataSQLExportOptions;
namespace kelp {
class VFolder;
}

// 1311: the variable of parameter 1 receives the structure definition of the host database as an
// XML text (declaration, document type, sorted elements, index references on the fields); tables
// named in parentheses and the indexes on them are left out. No definition: an empty text.
void do_ExportStructure(runtimeq7Link* link);
// 1310: creates the tables, relations and indexes of the XML text of parameter 1 in the host
// database, all or none. A text that does not parse, or that the engine refuses, raises the
// parser's or the engine's error and sets OK to 0; a remote host raises -9762.
void do_ImportStructure(runtimeq7Link* link);
// 1064: the current selection of the table of parameter 1 as SQL files into the folder of parameter 2.
void do_ExportSelectionAsSQL(runtimeq7Link* link);
// 1065: every table's records as SQL files into the folder of parameter 1.
void do_ExportBaseAsSQL(runtimeq7Link* link);

// Reads the folder at parameter p (an empty text: the folder dialog) and the three optional longints
// after it into options (records per statement, 200 by default; the file size limit in KiB, 0; the
// records per file, 0; then the fixed buffer of 256 KiB, schema and data). Answers whether a folder
// was obtained (*outFolder a new reference then, and Document its path).
bool ParseExportSQLParams(runtimeq7Link* link, int32_t p, kelp::VFolder** outFolder, StrataSQLExportOptions& options);
