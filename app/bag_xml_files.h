// Value bags written as XML documents, the application's default settings file, the scheduler
// values kept in the database settings, and the database parameters asked of a server.
#pragma once

#include <cstdint>

namespace kelp {
class VFile;
class VString;
class VValueBag;
}  // namespace kelp

// The file "default.Q7Settings" of the application's resources folder (created when missing), made
// once for the life of the program and answered retained (adopt it); null when the folder cannot be
// had (the next call tries again). Safe to call from several threads.
kelp::VFile* RetainDefaultDBSettingsFile();

// Writes bag as an XML document (declaration, the document type of rootName with dtdURL when
// dtdURL is not empty, then the bag indented under rootName, in UTF-8) as the whole content of
// outFile, which is replaced in one rename: a failure leaves the old file as it was. styleSheet must
// be null (no transformation is applied). False, with the error on the stack, when outFile is null
// or cannot be written.
bool SaveBagToXSLTransformedFile(const kelp::VValueBag* bag, const kelp::VString& rootName,
                                 const kelp::VString& dtdURL, kelp::VFile* styleSheet, kelp::VFile* outFile);
// The same into a file the user chooses in the save dialog ("public.xml", proposed name defaultName
// followed by ".xml"); false when cancelled.
bool SaveBagToXMLFile(const kelp::VValueBag* bag, const kelp::VString& rootName, const kelp::VString& dtdURL,
                      const kelp::VString& defaultName);
// The same into file (nothing for a null file, which answers true).
bool SaveBagToXMLFile(const kelp::VValueBag* bag, const kelp::VString& rootName, const kelp::VString& dtdURL,
                      kelp::VFile* file);

// The scheduler values of a run mode (1 local, 2 server, 3 remote client; a negative mode stands for
// the application database's: 3 when it is remote, else 1) in the database settings bag: the
// integer keys "for_mono", "for_server" and "for_remote" of its "SettingsCPU" element. Without
// settings, or for another mode, the standard values.
void LoadSchedulerValues(int16_t runMode, int16_t* a, int16_t* b, int16_t* c, const kelp::VValueBag* settings);
void SaveSchedulerValues(int16_t runMode, int16_t a, int16_t b, int16_t c, kelp::VValueBag* settings);

// Reads (set false) or sets a database parameter on the server of a remote application database:
// the server's answer (in our byte order), or 0 when the request fails, as it does while the
// program has no client/server connection.
int32_t SendGetSetDBParamRequest(int16_t selector, int32_t value, bool set, int32_t extra);
