// The localization of a database beyond its own files: the application's common strings, the files
// "Common<language>.xlf" of the application's localization folders, added to a database's manager.
#pragma once

#include "platform/basalt/vlanguage_codes.h"

class VQ7Database;
class VQ7LocalizationManager;

// Adds to manager the common XLIFF file of each localization folder of the application's resources
// that serves dialect: "Common" with the dialect's ISO 639-1 code, else with its RFC 3066bis tag
// ("Commonfr.xlf", else "Commonfr-CA.xlf"). A dialect the resources have no folder for falls back to
// the language of database's own resources, then to 1033. Missing folders and files add nothing;
// nothing happens without a manager.
void _LoadCommonLocalizationFile(const VQ7Database* database, VQ7LocalizationManager* manager,
                                 kelp::DialectCode dialect);
