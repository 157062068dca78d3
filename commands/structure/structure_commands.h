// The language commands that describe the structure of the database (tables, fields, their kinds,
// attributes and relations, the default table, whether the data file can be written) and that give
// tables and fields titles of the program's choosing, as the command table binds them.
#pragma once

struct runtimeq7Link;

// ----- Description (description_commands.cpp). Tables and fields that name nothing answer the
// empty values (0, an empty text, false, kind 5) unless a command says it raises an error.

// Command 254: the highest table number, deleted tables included.
void do_countfiles(runtimeq7Link* link);
// Commands 252, 255, 256: a table by number (1 to the highest, with a table: else error 53) or by
// pointer (error 17 when it does not resolve; a subtable counts as its top table). 252 answers a
// table pointer for a number and a table number for a pointer; 255 the table's field count (deleted
// fields included); 256 its name.
void do_file(runtimeq7Link* link);
// Commands 253, 257: a field by table and field numbers, with an optional subfield number of a
// subtable field (any number that names nothing: error 53), or by pointer (nothing resolved: an
// empty text). 253 answers a field pointer for numbers and the field number for a pointer; 257 the
// field's name.
void do_field(runtimeq7Link* link);
// Command 258: table and field numbers, or a field pointer (not into a subtable), then up to five
// outputs: kind, alpha length, indexed (or index pending), unique, invisible.
void do_fieldattribute(runtimeq7Link* link);
// Command 685: a field by numbers or pointer, then up to four outputs: the choice list's name,
// mandatory, display only, not modifiable.
void do_getfieldentryattr(runtimeq7Link* link);
// Command 686: a field by numbers or pointer, then the destination table and field of the relation
// that starts from it, and, when given, the choice field and the relation's automatic many-to-one
// and one-to-many settings in the structure.
void do_getfieldrelattr(runtimeq7Link* link);
// Command 687: a table by number or pointer, then outputs at positions 2 to 6: invisible, triggers
// on saving a new record, on saving an existing one, on deleting, on loading.
void do_gettableproperties(runtimeq7Link* link);
// Command 999: whether the number names a table that is not in the trash.
void do_IsTableNumberValid(runtimeq7Link* link);
// Command 1000: whether the table (by number, or the top table of a pointer) is not in the trash and
// parameter 2 names one of its fields that is not deleted.
void do_IsFieldNumberValid(runtimeq7Link* link);
// Command 46: the process's default table becomes the table of the reference, whatever its number.
void do_default(runtimeq7Link* link);
// Command 993: the process has no default table.
void do_NoDefaultTable(runtimeq7Link* link);
// Command 363: a pointer to the default table; the nil pointer when it names no table.
void do_currentdeffile(runtimeq7Link* link);
// Command 716: true when no application database is open or its data file is not open for writing.
void do_IsDatabaseLocked(runtimeq7Link* link);

// ----- Titles (title_commands.cpp). The setters change the display structure, and the language
// structure too when their optional last parameter is given (every title must then be an
// identifier); after any error neither changes. The getters read the display structure, or the
// language structure with that parameter.

// Command 601: titles (text array) and table numbers (integer array) of the same length.
void do_setfiletitles(runtimeq7Link* link);
// Command 803: fills a text array and a longint array with the titles and numbers of the visible
// tables not in the trash, in the structure's order; OK says whether the arrays could be prepared.
void do_getfiletitles(runtimeq7Link* link);
// Command 602: a table or subtable, then titles and field numbers of the same length.
void do_setfieldtitles(runtimeq7Link* link);
// Command 804: a table or subtable, then fills the titles and numbers of its visible fields in the
// structure's order; OK says whether the table and the arrays were valid.
void do_getfieldtitles(runtimeq7Link* link);

// Registers the routines of this family in the language's command table; the program and the test
// harness call it once at start-up, before the language definition is built.
void RegisterStructureCommands();
