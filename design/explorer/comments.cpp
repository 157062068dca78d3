// The comments of methods, forms and tables over the design resources and the table's properties.
#include "design/explorer/comments.h"

#include <string>

#include "platform/basalt/vblob.h"
#include "structure/field_attributes.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/strata_table_proxy.h"
#include "structure/user_lock.h"

using kelp::VError;
using kelp::VString;

namespace {

// The entities span text uses, and their characters.
struct Entity {
  const char16_t* name;
  char16_t character;
};
// ReadEntity matches these six names exactly and case-sensitively; nbsp decodes to U+00A0.
constexpr Entity kEntities[] = {{u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''},
                                {u"nbsp", u'\u00A0'}};

bool IsLineBreakTag(std::u16string_view tag) {
  // "br", "br/", "br /", any case.
  std::u16string name;
  // Slashes and spaces are dropped and ASCII capitals lowered before comparing. So "BR /" and
  // "br/" count, but "br class" becomes "brclass" and does not.
  for (char16_t c : tag) {
    if (c == u'/' || c == u' ') continue;
    name += (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
  }
  return name == u"br";
}

// A numeric or named entity starting after the '&' at text[i]; the character, and the position after
// the ';' in next. False when text[i] starts none.
bool ReadEntity(std::u16string_view text, size_t i, char32_t& out, size_t& next) {
  size_t end = text.find(u';', i);
  // The body between i and the ';' must be 1 to 10 characters long. Otherwise there is no entity,
  // and the caller keeps the '&' as text.
  if (end == std::u16string_view::npos || end - i > 10 || end == i) return false;
  std::u16string_view body = text.substr(i, end - i);
  if (body[0] == u'#') {
    char32_t value = 0;
    // Hex form needs an x right after '#'. "&#x;" leaves no digits and is refused by the check
    // below.
    bool hex = body.size() > 1 && (body[1] == u'x' || body[1] == u'X');
    size_t start = hex ? 2 : 1;
    if (start >= body.size()) return false;
    for (size_t k = start; k < body.size(); ++k) {
      char16_t c = body[k];
      int digit = (c >= u'0' && c <= u'9') ? c - u'0'
                  : hex && c >= u'a' && c <= u'f' ? c - u'a' + 10
                  : hex && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                 : -1;
      if (digit < 0) return false;
      value = value * (hex ? 16 : 10) + char32_t(digit);
      // Checking after every digit caps the value at the last Unicode code point and keeps
      // char32_t from overflowing.
      if (value > 0x10FFFF) return false;
    }
    // NUL and surrogate code points are refused, so their '&' stays as literal text.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
    out = value;
  } else {
    bool found = false;
    for (const Entity& entity : kEntities)
      if (body == entity.name) {
        out = entity.character;
        found = true;
      }
    if (!found) return false;
  }
  next = end + 1;
  return true;
}

void AppendCodePoint(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += char16_t(c);
  } else {
    // A code point above U+FFFF becomes a surrogate pair. Example: U+1F600 minus 0x10000 is
    // 0xF600; the high unit is 0xD800+0x3D=0xD83D and the low unit is 0xDC00+0x200=0xDE00.
    c -= 0x10000;
    out += char16_t(0xD800 + (c >> 10));
    out += char16_t(0xDC00 + (c & 0x3FF));
  }
}

// The least RTF of a plain text, for the table's "rtf" comment that other readers expect.
VString PlainTextToRTF(const VString& plain) {
  std::string out = "{\\rtf1\\ansi ";
  for (char16_t c : plain.View()) {
    if (c == u'\r') out += "\\par ";
    else if (c == u'\\' || c == u'{' || c == u'}') out += std::string("\\") + char(c);
    else if (c < 0x80) out += char(c);
    else out += "\\u" + std::to_string(int16_t(c)) + "?";
  }
  out += "}";
  VString text;
  // out holds only ASCII, so reading it as UTF-8 gives the same characters.
  text.FromUTF8(out);
  return text;
}

}  // namespace

// Only &, < and > are escaped; quotes pass unchanged. CR, LF and a CR LF pair each give one <br/>,
// so converting back to plain text turns every line break into CR.
VString PlainTextToSpanText(const VString& plain) {
  std::u16string out;
  std::u16string_view text = plain.View();
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'\r':
        out += u"<br/>";
        if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        break;
      case u'\n': out += u"<br/>"; break;
      default: out += c;
    }
  }
  return VString(std::u16string_view(out));
}

VString SpanTextToPlainText(const VString& span) {
  std::u16string out;
  std::u16string_view text = span.View();
  size_t i = 0;
  while (i < text.size()) {
    char16_t c = text[i];
    if (c == u'<') {
      size_t end = text.find(u'>', i + 1);
      // A tag begins with a letter, '/', '!' or '?'; anything else is the character itself.
      char16_t first = i + 1 < text.size() ? text[i + 1] : 0;
      // A '<' with no later '>', or one followed by a character that cannot start a tag, stays as
      // text. For example, "a < b" keeps its '<'.
      bool tag = end != std::u16string_view::npos &&
                 ((first >= u'a' && first <= u'z') || (first >= u'A' && first <= u'Z') || first == u'/' ||
                  first == u'!' || first == u'?');
      if (tag) {
        // Only a line-break tag leaves a CR. Every other tag is removed whole, while the text
        // between tags is kept.
        if (IsLineBreakTag(text.substr(i + 1, end - i - 1))) out += u'\r';
        i = end + 1;
        continue;
      }
    } else if (c == u'&') {
      char32_t decoded = 0;
      size_t next = 0;
      // An '&' that starts no valid entity is copied as it is, and scanning resumes right after
      // it.
      if (ReadEntity(text, i + 1, decoded, next)) {
        AppendCodePoint(out, decoded);
        i = next;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return VString(std::u16string_view(out));
}

// ------------------------------------------------------------------------------------------------

VComment::~VComment() {
  // Only a comment loaded with its lock holds one, and that lock is released once here.
  if (fLock) fLock->Release();
}

VError VComment::Export(VString& out, int32_t format) const {
  // out is cleared first, so an unsupported format leaves it empty.
  out.Clear();
  switch (format) {
    case kCommentPlainText: out = SpanTextToPlainText(fSpan); return kelp::VE_OK;
    case kCommentSpanText: out = fSpan; return kelp::VE_OK;
    default: return kelp::VE_UNIMPLEMENTED;
  }
}

VError VComment::Import(const VString& text, int32_t format) {
  switch (format) {
    // Plain text is escaped into span form, while span text is stored unchecked.
    case kCommentPlainText: fSpan = PlainTextToSpanText(text); return kelp::VE_OK;
    case kCommentSpanText: fSpan = text; return kelp::VE_OK;
    default: return kelp::VE_UNIMPLEMENTED;
  }
}

VError VComment::Save() {
  // A comment without its lock, or without a database, writes nothing.
  if (!fLock || !fDatabase) return kelp::VE_INVALID_PARAMETER;
  if (fTable) {
    const VString plain = SpanTextToPlainText(fSpan);
    // A table's comment is stored as RTF and as plain text, both made from the span text, so any
    // tags other than line breaks are lost.
    return SetTableComment(fTable, PlainTextToRTF(plain), plain, nullptr);
  }
  CPseudoResManager* manager = fDatabase->GetResourceManager();
  CPseudoResContainer* container = manager ? manager->GetCurFile() : nullptr;
  if (!container) return kelp::VE_INVALID_PARAMETER;
  const std::string bytes = fSpan.ToUTF8();
  // The span text's UTF-8 bytes go into the manager's current file under fType and fNumber.
  int16_t error = container->AddResData(bytes.data(), int32_t(bytes.size()), fType, fNumber, nullptr, nullptr, true);
  // Any nonzero code from AddResData is reported as VE_STREAM_CANNOT_WRITE.
  return error == 0 ? kelp::VE_OK : kelp::VE_STREAM_CANNOT_WRITE;
}

VComment* VCommentManager::LoadObjectComment(VQ7Database* database, uint32_t type, int32_t number, bool readOnly,
                                             const kelp::VWindow* window, uint32_t options) {
  if (!database || number < 1 || (type != kMethodCommentResType && type != kFormCommentResType)) return nullptr;
  // The comment is created even when no resource exists; it then starts empty.
  auto* comment = new VComment(database, type, number, nullptr);
  CPseudoResManager* manager = database->GetResourceManager();
  CPseudoResContainer* container = manager ? manager->FindID(type, number) : nullptr;
  kelp::VBlobWithPtr blob;
  // A missing resource, a read error or an empty blob all leave the span empty.
  if (container && container->GetResBlob(type, number, false, blob, nullptr) == 0 && blob.GetSize() > 0)
    comment->fSpan.FromUTF8(std::string_view(reinterpret_cast<const char*>(blob.GetDataPtr()), blob.GetSize()));
  if (!readOnly) {
    VQ7UserLockManager* locks = database->GetUserLockManager();
    // The lock kind follows the type, which the check above limits to the two comment types.
    comment->fLock = type == kMethodCommentResType ? locks->AcquireMethodComment(database, number, options, window, nullptr)
                                                   : locks->AcquireFormComment(database, number, options, window, nullptr);
  }
  return comment;
}

VComment* VCommentManager::LoadTableComment(VQ7Database* database, VStrataTableProxy* table, bool readOnly,
                                            const kelp::VWindow* window, uint32_t options) {
  if (!database || !table) return nullptr;
  // Type 0 and the table number mark a table's comment; Save tells it apart by fTable.
  auto* comment = new VComment(database, 0, table->GetTableNumber(), table);
  VString plain;
  // Only the table's plain-text comment is read, and it is converted to span text.
  if (GetTableCommentText(table, plain)) comment->fSpan = PlainTextToSpanText(plain);
  if (!readOnly)
    comment->fLock = database->GetUserLockManager()->AcquireOneObject(
        VQ7UserLock::kTableComment, table->GetTableNumber(), nullptr, "LOCKED_CS_TableComment", "LOCKED_CS_ExplainCantEdit", nullptr,
        options, window);
  return comment;
}
