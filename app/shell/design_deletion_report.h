// What the application does once a form was deleted (structure/design_deletion.h).
#pragma once

// Installs the report: a resource of the form that could not be removed raises language error 44
// with its code in the calling process; in the user environment, a table form's deletion posts
// 'oFRM' with the table's number to process 1, which shows that table's forms again.
void InstallFormDeletionReport();
