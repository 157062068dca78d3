// VXmlPrefs and VXmlPrefsFile: a small XML document of settings addressed by element paths, read with
// the layer's locked-down reader and written back only when its bytes change.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/marlo/vxml_tree.h"

namespace kelp {

class VTime;

// A settings document in memory. A key is a "/"-separated path of element names from the root
// ("/Root/Group/Name"); its value is the element's text. Reading follows existing elements only (the
// first child of each name); writing creates the missing elements in order. Element names compare
// without a namespace prefix, so a document written with one reads the same.
class VXmlPrefs {
 public:
  explicit VXmlPrefs(const VString& nameSpace = VString()) : fNamespace(nameSpace) {}

  // Drops the whole document; the next value written starts a new one.
  void Clear() { fRoot = VXMLElement(); }
  bool IsEmpty() const { return fRoot.fName.IsEmpty(); }

  // The element's text (cleared first); true when the element exists.
  bool GetNodeText(const VString& path, VString& outText) const;
  bool SetNodeText(const VString& path, const VString& text);
  // "True"/"False"; reading takes either in any letter case and answers false, leaving the flag, for
  // any other text or a missing element.
  bool GetNodeBool(const VString& path, bool& outFlag) const;
  bool SetNodeBool(const VString& path, bool flag);
  // The decimal text of a 32-bit integer; the value is left alone when the element is missing or its
  // text is not a number (surrounding blanks allowed; out-of-range numbers saturate).
  bool GetNodeLong(const VString& path, sLONG& outValue) const;
  bool SetNodeLong(const VString& path, sLONG value);
  // A time of day written "hh:mm:ss" (a longer ISO 8601 date-time is read for its time part); the
  // result is a time of day as TimeOfDay makes it. Left alone when missing or unreadable.
  bool GetNodeHour(const VString& path, VTime& outTime) const;
  bool SetNodeHour(const VString& path, const VTime& timeOfDay);
  // An element holding "ItemsCount" and "Item1".."ItemN". Reading empties the array and answers false
  // when the count or an item is missing (the items read so far stay); writing removes the items
  // beyond the new count.
  bool GetNodeArrayText(const VString& path, std::vector<VString>& outItems) const;
  bool SetNodeArrayText(const VString& path, const std::vector<VString>& items);
  bool GetNodeArrayLong(const VString& path, std::vector<sLONG>& outItems) const;
  bool SetNodeArrayLong(const VString& path, const std::vector<sLONG>& items);

  // The document as UTF-8 XML with its declaration, indented; empty for an empty document.
  std::string Serialize() const;
  // Replaces the document with the XML bytes; on failure the document is empty, the error is
  // pushed and returned, and outErrorText holds the parser's text.
  VError Parse(std::string_view bytes, const VString& documentName, VString& outErrorText);

 protected:
  const VXMLElement* Find(const VString& path) const;
  VXMLElement* Make(const VString& path);

  VString fNamespace;
  VXMLElement fRoot;
};

// A settings document bound to a file.
class VXmlPrefsFile : public VXmlPrefs {
 public:
  VXmlPrefsFile(const VFilePath& file, const VString& nameSpace) : VXmlPrefs(nameSpace), fFile(file) {}

  // Reads the file: a missing or empty file gives an empty document and true; a parse error or a
  // file that cannot be read answers false, with the parser's text in GetErrorText.
  bool InitFromXmlFile();
  // Writes the document: an empty one deletes the file; the file is rewritten only when its bytes
  // differ. Answers the file system's error.
  VError SaveOnDisk();
  const VString& GetErrorText() const { return fErrorText; }
  const VFilePath& GetFilePath() const { return fFile; }

 private:
  VFilePath fFile;
  VString fErrorText;
};

// A time of day (hour 0-23, minute and second 0-59 are clamped into range) as the layer holds it:
// a VTime on 0001-01-01 whose UTC fields are that hour, minute and second.
VTime TimeOfDay(sLONG hour, sLONG minute, sLONG second);
// The seconds since midnight of a time of day made by TimeOfDay (a null time gives 0).
sLONG SecondsOfTimeOfDay(const VTime& timeOfDay);

}  // namespace kelp
