// The settings documents: element paths over an in-memory tree, and their files.
#include "platform/marlo/vxml_prefs.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vtime.h"

namespace kelp {

namespace {

// Files and folders are reference-counted: these make one for a path.
inline VRefPtr<VFile> FileAt(const VFilePath& path) {
  return VRefPtr<VFile>::Adopt(new VFile(path));
}

// The segments of a key path; empty segments ("//") count for nothing.
std::vector<VString> SplitPath(const VString& path) {
  // Example: "/Root//A/" gives "Root" and "A". The leading slash is optional, so "Root/A" names
  // the same key.
  std::vector<VString> segments;
  std::u16string_view rest = path.View();
  while (!rest.empty()) {
    size_t slash = rest.find(u'/');
    std::u16string_view segment = rest.substr(0, slash);
    if (!segment.empty()) segments.emplace_back(segment);
    if (slash == std::u16string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return segments;
}

// The name without its namespace prefix.
std::u16string_view LocalName(const VString& name) {
  // Keeps what follows the first colon: "r:Flag" gives "Flag", and "Flag" stays as it is. Only
  // element names are stripped this way; path segments are compared as written.
  std::u16string_view view = name.View();
  size_t colon = view.find(u':');
  return colon == std::u16string_view::npos ? view : view.substr(colon + 1);
}

const VXMLElement* Child(const VXMLElement& parent, const VString& name) {
  for (const VXMLElement& child : parent.fChildren)
    if (LocalName(child.fName) == name.View()) return &child;
  return nullptr;
}

bool EqualsNoCase(const VString& a, const char* b) { return a.ToLowerCase() == VString(b).ToLowerCase(); }

std::u16string_view Trimmed(std::u16string_view text) {
  // Only space, tab, carriage return and line feed count as blanks.
  while (!text.empty() && (text.front() == u' ' || text.front() == u'\t' || text.front() == u'\r' || text.front() == u'\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' || text.back() == u'\n'))
    text.remove_suffix(1);
  return text;
}

// A decimal 32-bit integer, saturated at its limits; false for any other text.
bool ParseLong(const VString& text, sLONG& out) {
  // Example: " +42 \n" is trimmed to "+42" and loses its plus sign, which from_chars does not
  // take, so it reads 42.
  std::string ascii = VString(Trimmed(text.View())).ToUTF8();
  if (!ascii.empty() && ascii.front() == '+') ascii.erase(0, 1);
  sLONG8 value = 0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // Text left over after the digits, as in "12abc", or text with no digits at all, answers false
  // and leaves out alone.
  if (ascii.empty() || end != ascii.data() + ascii.size()) {
    if (ec != std::errc::result_out_of_range || end != ascii.data() + ascii.size()) return false;
    value = ascii.front() == '-' ? LLONG_MIN : LLONG_MAX;
  }
  // A value outside 32 bits is clamped: "99999999999" gives 2147483647.
  out = sLONG(std::clamp<sLONG8>(value, INT_MIN, INT_MAX));
  return true;
}

void AppendEscaped(std::string& out, const VString& text) {
  // This works on UTF-8 bytes. Every byte of a multibyte character is 0x80 or above, so it passes
  // through unchanged.
  for (char c : text.ToUTF8()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Carriage return and tab are written as references. A reader turns a literal "\r\n" into
      // "\n" and a literal tab in an attribute into a space; a reference keeps the character.
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default:
        // Other control characters cannot appear in an XML 1.0 document at all.
        if (static_cast<unsigned char>(c) >= 0x20 || c == '\n') out += c;
    }
  }
}

void WriteElement(std::string& out, const VXMLElement& element, int depth, const VString& nameSpace) {
  std::string indent(size_t(depth) * 2, ' ');
  out += indent + "<" + element.fName.ToUTF8();
  // The namespace is declared on the root only. The root's own xmlns attribute is skipped in that
  // case so that it is not written twice.
  if (depth == 0 && !nameSpace.IsEmpty()) {
    out += " xmlns=\"";
    AppendEscaped(out, nameSpace);
    out += "\"";
  }
  for (const auto& [name, value] : element.fAttributes) {
    if (depth == 0 && name == VString("xmlns") && !nameSpace.IsEmpty()) continue;
    out += " " + name.ToUTF8() + "=\"";
    AppendEscaped(out, value);
    out += "\"";
  }
  if (element.fChildren.empty()) {
    if (element.fText.IsEmpty()) {
      out += "/>\n";
    } else {
      // A leaf's text sits directly between its tags, with no indent or newline added, so it reads
      // back exactly as stored.
      out += ">";
      AppendEscaped(out, element.fText);
      out += "</" + element.fName.ToUTF8() + ">\n";
    }
    return;
  }
  out += ">\n";
  for (const VXMLElement& child : element.fChildren) WriteElement(out, child, depth + 1, nameSpace);
  out += indent + "</" + element.fName.ToUTF8() + ">\n";
}

VString ItemName(size_t n) {
  VString name("Item");
  name.AppendLong(sLONG8(n));
  return name;
}

}  // namespace

VTime TimeOfDay(sLONG hour, sLONG minute, sLONG second) {
  VTime time;
  // Fields out of range are clamped, not rejected: TimeOfDay(25, 61, -1) gives 23:59:00.
  time.FromUTCTime(1, 1, 1, std::clamp(hour, 0, 23), std::clamp(minute, 0, 59), std::clamp(second, 0, 59));
  return time;
}

sLONG SecondsOfTimeOfDay(const VTime& timeOfDay) {
  sLONG y, mo, d, h, mi, s, ms;
  timeOfDay.GetUTCTime(y, mo, d, h, mi, s, ms);
  // Only the hour, minute and second count: 07:08:09 gives 7*3600 + 8*60 + 9 = 25689.
  return h * 3600 + mi * 60 + s;
}

const VXMLElement* VXmlPrefs::Find(const VString& path) const {
  std::vector<VString> segments = SplitPath(path);
  // The first segment must match the root's local name. An empty path or an empty document finds
  // nothing.
  if (segments.empty() || IsEmpty() || LocalName(fRoot.fName) != segments[0].View()) return nullptr;
  const VXMLElement* element = &fRoot;
  for (size_t i = 1; i < segments.size() && element; ++i) element = Child(*element, segments[i]);
  return element;
}

VXMLElement* VXmlPrefs::Make(const VString& path) {
  std::vector<VString> segments = SplitPath(path);
  if (segments.empty()) return nullptr;
  // An empty document takes its root name from the first segment, exactly as written, prefix
  // included.
  if (IsEmpty()) {
    fRoot.fName = segments[0];
  } else if (LocalName(fRoot.fName) != segments[0].View()) {
    return nullptr;  // one document has one root
  }
  VXMLElement* element = &fRoot;
  for (size_t i = 1; i < segments.size(); ++i) {
    VXMLElement* next = const_cast<VXMLElement*>(Child(*element, segments[i]));
    if (!next) {
      // A missing step is appended after the existing children, so new elements keep the order in
      // which they were first written.
      element->fChildren.emplace_back();
      next = &element->fChildren.back();
      next->fName = segments[i];
    }
    element = next;
  }
  return element;
}

bool VXmlPrefs::GetNodeText(const VString& path, VString& outText) const {
  // The text is cleared first, so a missing element gives an empty text as well as false.
  outText.Clear();
  const VXMLElement* element = Find(path);
  if (element) outText = element->fText;
  return element != nullptr;
}

bool VXmlPrefs::SetNodeText(const VString& path, const VString& text) {
  VXMLElement* element = Make(path);
  if (element) element->fText = text;
  return element != nullptr;
}

bool VXmlPrefs::GetNodeBool(const VString& path, bool& outFlag) const {
  VString text;
  if (!GetNodeText(path, text)) return false;
  // Blanks around the word are ignored: " false\n" reads as false.
  text = VString(Trimmed(text.View()));
  if (EqualsNoCase(text, "true")) {
    outFlag = true;
  } else if (EqualsNoCase(text, "false")) {
    outFlag = false;
  } else {
    return false;
  }
  return true;
}

bool VXmlPrefs::SetNodeBool(const VString& path, bool flag) {
  return SetNodeText(path, VString(flag ? "True" : "False"));
}

bool VXmlPrefs::GetNodeLong(const VString& path, sLONG& outValue) const {
  VString text;
  return GetNodeText(path, text) && ParseLong(text, outValue);
}

bool VXmlPrefs::SetNodeLong(const VString& path, sLONG value) {
  VString text;
  text.AppendLong(value);
  return SetNodeText(path, text);
}

bool VXmlPrefs::GetNodeHour(const VString& path, VTime& outTime) const {
  VString text;
  if (!GetNodeText(path, text)) return false;
  std::string ascii = VString(Trimmed(text.View())).ToUTF8();
  size_t t = ascii.find('T');
  // Everything up to and including the 'T' is dropped: "1904-01-01T23:59:30Z" leaves "23:59:30Z".
  if (t != std::string::npos) ascii.erase(0, t + 1);
  int h = -1, m = -1, s = 0;
  int n = 0;
  // Hours and minutes are required, and n records where they end. For "23:59:30Z" this gives h=23,
  // m=59 and n=5.
  if (std::sscanf(ascii.c_str(), "%2d:%2d%n", &h, &m, &n) != 2) return false;
  // Seconds are optional. ascii[n] is the terminating null when the text ends after the minutes,
  // so "07:08" gives s=0. A colon there must be followed by a number.
  if (ascii[size_t(n)] == ':' && std::sscanf(ascii.c_str() + n + 1, "%2d", &s) != 1) return false;
  // Fields out of range fail the read instead of being clamped: "25:00:00" answers false.
  if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
  outTime = TimeOfDay(h, m, s);
  return true;
}

bool VXmlPrefs::SetNodeHour(const VString& path, const VTime& timeOfDay) {
  sLONG seconds = SecondsOfTimeOfDay(timeOfDay);
  char text[16];
  // Example: 25689 seconds give 7, 8 and 9, written as "07:08:09".
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
  return SetNodeText(path, VString(text));
}

bool VXmlPrefs::GetNodeArrayText(const VString& path, std::vector<VString>& outItems) const {
  outItems.clear();
  const VXMLElement* array = Find(path);
  if (!array) return false;
  const VXMLElement* count = Child(*array, VString("ItemsCount"));
  sLONG n = 0;
  // A missing or non-numeric count fails the read. A count of zero or less gives an empty array
  // and true.
  if (!count || !ParseLong(count->fText, n)) return false;
  for (sLONG i = 1; i <= n; ++i) {
    const VXMLElement* item = Child(*array, ItemName(size_t(i)));
    // Items are looked up by name, not by position, so a gap in the numbering stops the read
    // there.
    if (!item) return false;
    outItems.push_back(item->fText);
  }
  return true;
}

bool VXmlPrefs::SetNodeArrayText(const VString& path, const std::vector<VString>& items) {
  VXMLElement* array = Make(path);
  if (!array) return false;
  VString prefix = path;
  // Example: "/Root/List" becomes "/Root/List/", so the items go to "/Root/List/Item1" and onward.
  if (!prefix.EndsWith(VString("/"))) prefix.AppendUniChar(u'/');
  VString countText;
  countText.AppendLong(sLONG8(items.size()));
  SetNodeText(prefix + VString("ItemsCount"), countText);
  for (size_t i = 0; i < items.size(); ++i) SetNodeText(prefix + ItemName(i + 1), items[i]);
  // Items beyond the new count, left by an older document, go.
  array = Make(path);
  std::erase_if(array->fChildren, [&](const VXMLElement& child) {
    std::u16string_view name = LocalName(child.fName);
    // Only "Item" followed by a number counts. "ItemsCount" and names such as "Itemized" are kept.
    // With one item left, Item2 and Item3 are removed.
    if (name.substr(0, 4) != u"Item" || name == u"ItemsCount") return false;
    sLONG n = 0;
    return ParseLong(VString(name.substr(4)), n) && n > sLONG(items.size());
  });
  return true;
}

bool VXmlPrefs::GetNodeArrayLong(const VString& path, std::vector<sLONG>& outItems) const {
  outItems.clear();
  std::vector<VString> texts;
  bool whole = GetNodeArrayText(path, texts);
  for (const VString& text : texts) {
    sLONG value = 0;
    // An item that is not a number becomes 0 and is still added, so positions match the texts.
    ParseLong(text, value);
    outItems.push_back(value);
  }
  // False when the text array was incomplete; the items read before the gap are still in outItems.
  return whole;
}

bool VXmlPrefs::SetNodeArrayLong(const VString& path, const std::vector<sLONG>& items) {
  std::vector<VString> texts;
  for (sLONG value : items) {
    VString text;
    text.AppendLong(value);
    texts.push_back(text);
  }
  return SetNodeArrayText(path, texts);
}

std::string VXmlPrefs::Serialize() const {
  // An empty document serializes to nothing, and SaveOnDisk takes that as the signal to delete the
  // file.
  if (IsEmpty()) return {};
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  WriteElement(out, fRoot, 0, fNamespace);
  return out;
}

VError VXmlPrefs::Parse(std::string_view bytes, const VString& documentName, VString& outErrorText) {
  outErrorText.Clear();
  Clear();
  StErrorContextInstaller errors(false);
  VError err = ReadXMLTree(bytes, documentName, fRoot);
  if (err != VE_OK) {
    if (VErrorBase* last = errors.GetContext().GetLast()) {
      outErrorText = last->GetParameter(VString("reason"));
      VString line = last->GetParameter(VString("line"));
      if (!line.IsEmpty()) {
        outErrorText += VString(" (line ") + line + VString(", column ") + last->GetParameter(VString("column")) +
                        VString(")");
      }
    }
    // A partly read tree is dropped, so a failed parse leaves an empty document.
    Clear();
  }
  return err;
}

bool VXmlPrefsFile::InitFromXmlFile() {
  fErrorText.Clear();
  // The document is cleared first, so a failure below leaves it empty.
  Clear();
  auto file = FileAt(fFile);
  if (!file->Exists()) return true;
  std::string bytes;
  {
    StErrorContextInstaller errors(false);
    if (file->GetContent(bytes) != VE_OK) {
      fErrorText = VString("The file cannot be read.");
      return false;
    }
  }
  // A file holding only blanks counts as an empty document, not as a parse error.
  if (Trimmed(VString(bytes).View()).empty()) return true;
  return Parse(bytes, fFile.GetPath(), fErrorText) == VE_OK;
}

VError VXmlPrefsFile::SaveOnDisk() {
  auto file = FileAt(fFile);
  std::string bytes = Serialize();
  // An empty document removes the file, or does nothing when there is no file.
  if (bytes.empty()) return file->Exists() ? file->Delete() : VE_OK;
  std::string current;
  if (file->Exists()) {
    StErrorContextInstaller errors(false);
    // Identical bytes skip the write, so the file's modification time stays as it was. A failed
    // read falls through to writing.
    if (file->GetContent(current) == VE_OK && current == bytes) return VE_OK;
  }
  return file->SetContent(bytes);
}

}  // namespace kelp
