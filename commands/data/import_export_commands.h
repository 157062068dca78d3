// The language's import and export commands with settings: the settings travel as an XML text, as a
// reference to an XML element or (the older binary record) as a BLOB, may be edited in the dialog, and
// are written back after a run that succeeded. None of them runs in a preemptive process.
#pragma once

struct runtimeq7Link;

// 665: imports the document (parameter 1) with the settings (parameter 2) and, with `*`, the dialog.
void do_Import(runtimeq7Link* link);
// 666: exports to the document in the same way.
void do_Export(runtimeq7Link* link);
// 880 and 881: the ODBC variants: there is no ODBC import or export; OK is 1 and nothing is done.
void do_ImportODBC(runtimeq7Link* link);
void do_ExportODBC(runtimeq7Link* link);
