// Deleting project methods and forms: each leaves its list and takes every design resource that
// belongs to it, under the design-object locks that guard it against other users and windows, all
// acquired in one request. A project method's deletion is here, beside the removal of a method's
// resources.
//
// VQ7Database::DeleteForm(table, id) deletes a form of table (null: a project form) under the locks
// of the form, its comment, its list and its form method: it leaves the list, its resources ('FOQ7',
// 'LAYc', 'FOHE', 'PSQ7', and the form method's 'CCQ7' and 'CCHE') are removed, the structure is
// flushed and the form deletion report below runs. True when the form exists, even when its lock is
// refused (the form then stays); false when there is no such list or form. Forms have no layout
// documents here, so no object method of a form is locked or deleted with it.
#pragma once

#include <cstdint>

class VQ7Database;

// Deletes project method id: under the locks of its code, its comment and the project method list
// (refused: false, nothing changed), the method leaves the list, then its code ('CCQ7') and comment
// ('CCHE') are removed and the structure flushed. True when it left the list and its code was
// removed or absent; false for an identifier not in the list (no lock taken).
bool DeleteProjectMethod(VQ7Database* database, int32_t id);

// Removes the code ('CCQ7') and comment ('CCHE') of method id: true for id 0 (nothing done) and
// when the code was removed or absent (-5).
bool _DeleteCCQ7(VQ7Database* database, int32_t id);

// What DeleteForm reports once a form has left its list: the first resource removal that failed
// (its code: neither 0 nor -5; 0 when none did), and the table of a table form (0 for a project
// form). Installed by the application (a language error and the refresh of the table's form list
// in the user environment); nothing is reported while none is installed.
using FormDeletionReport = void (*)(VQ7Database* database, int16_t tableNumber, int16_t resourceError);
void SetFormDeletionReport(FormDeletionReport report);
FormDeletionReport GetFormDeletionReport();
