// The language's import and export commands with settings: the settings travel as an XML text, as a
// reference to an XML element or (the older binary record) as a BLOB, may be edited in the dialog, and
// are written back after a run that succeeded. None of them runs in a preemptive process.
#pragma once

struct runtimeq7Link;

// 665: imports the document (parameter 1) with the settings (parameter 2) and, with `*`, the dialog.
void do_Import(runtimeq7Link* link);
// 666: exports to the document in the same way.
void do_Export(runtimeq7Link* link);
// 84 to 87, 167 and 168: the older commands: the current selection of a table (optional, the default
// table) to or from the document in DIF (84 export, 86 import), SYLK (85, 87) or delimited text (167,
// 168) with the process's delimiters. OK and Document tell how it went.
void do_ImportExport(runtimeq7Link* link);
// 880 and 881: the ODBC variants: there is no ODBC import or export; OK is 1 and nothing is done.
void do_ImportODBC(runtimeq7Link* link);
void do_ExportODBC(runtimeq7Link* link);
