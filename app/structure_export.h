// The structure of the application database written to disk from the design menu: the structure
// definition as XML, the same XML with a style sheet for a web browser, the whole design (design
// resources and definition) into a folder, and a structure opener (a new structure file that opens
// the current structure file as its data).
//
// Only a user of the design access group may export; the others get no dialog and no file. Every
// file and folder operation stops the export at its first failure, without a message of its own:
// the error stays on the error stack. Files are written whole under their final name (a temporary
// file renamed), so a failure never leaves half a file.
#pragma once

class VQ7Database;
namespace kelp {
class VFile;
}

// The definition as an XML file chosen in the save dialog.
void ExportDBStructureToXMLFile();
// The definition with the style sheet "structure_to_html.xsl" (beside the structure, else the
// localized one of the program) in a new folder "<name> Structure Export" of a chosen folder; the
// plain XML export when neither exists.
void ExportDBStructureToHTMLFile();
// The definition with styleSheet (null: the plain XML export).
void ExportDBStructureToXSLTransformedFile(kelp::VFile* styleSheet);
// Every design resource ("AllResources.xml" and the blobs) and "StructureDefinition.xml" into a
// chosen folder (created when missing).
void ExportStructurePseudoResources();
// A structure opener for database (nothing for null): a new structure file, chosen in the save
// dialog, whose tables are those of the structure's own base and whose data file is the current
// structure file (by a ":" path relative to the opener when it lies below the opener's folder).
void CreateStructureOpenerDatabase(VQ7Database* database);
