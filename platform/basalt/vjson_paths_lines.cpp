// The paths and lines of a JSON text: where each value of a text that parses starts, by JSON pointer.
//
// A second, small scanner over the UTF-16 text the importer parsed: it follows the grammar (strings,
// numbers, literals, objects and arrays) with an explicit stack, so depth costs no C stack, and it
// checks every position against the end, so that a text that does not parse is refused, never read
// past.
#include <new>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"

namespace kelp {

const VString VJSONImporter::sNameOfThePropertyWithPathsAndLines(u"__pathsAndLines");

namespace {

// One open container: its pointer, and for arrays the index of the next element.
struct OpenContainer {
  bool fObject;
  sLONG fNextIndex;
  std::u16string fPath;
};

class PathsLinesScanner {
 public:
  explicit PathsLinesScanner(std::u16string_view text) : fText(text) {}

  // Fills out; false when the text is not one JSON value.
  bool Scan(VJSONObject& out) {
    if (!fText.empty() && fText[0] == 0xFEFF) fPos = 1;  // a byte order mark
    std::vector<OpenContainer> stack;
    std::u16string path;  // the pointer of the value about to be read
    for (;;) {
      SkipSpace();
      if (!Record(out, path)) return false;
      if (At(u'{') || At(u'[')) {
        if (stack.size() >= size_t(kJSONMaxDepth)) return false;
        bool object = At(u'{');
        ++fPos;
        stack.push_back(OpenContainer{object, 0, path});
        SkipSpace();
        if (At(object ? u'}' : u']')) {
          ++fPos;
          stack.pop_back();
        } else {
          if (!NextPath(stack.back(), path)) return false;
          continue;
        }
      } else if (!ScanScalar()) {
        return false;
      }
      // After a value: a comma opens the next member, a bracket closes containers.
      for (;;) {
        if (stack.empty()) {
          SkipSpace();
          return fPos == fText.size();
        }
        SkipSpace();
        OpenContainer& top = stack.back();
        if (At(u',')) {
          ++fPos;
          SkipSpace();
          if (!NextPath(top, path)) return false;
          break;
        }
        if (!At(top.fObject ? u'}' : u']')) return false;
        ++fPos;
        stack.pop_back();
      }
    }
  }

 private:
  bool At(char16_t c) const { return fPos < fText.size() && fText[fPos] == c; }

  void SkipSpace() {
    while (fPos < fText.size()) {
      char16_t c = fText[fPos];
      if (c == u'\n') {
        ++fLine;
      } else if (c == u'\r') {
        if (fPos + 1 >= fText.size() || fText[fPos + 1] != u'\n') ++fLine;
      } else if (c != u' ' && c != u'\t') {
        return;
      }
      ++fPos;
    }
  }

  // Binds path to the current line. A name that comes twice in one object: the importer keeps the
  // last value, so its line replaces the first (in the first's place) and the paths inside the first
  // value go.
  bool Record(VJSONObject& out, const std::u16string& path) {
    VString name{std::u16string_view(path)};
    if (out.HasProperty(name)) {
      std::u16string prefix = path + u"/";
      for (VIndex i = out.GetCount() - 1; i >= 0; --i) {
        VString inner = out.GetNthName(i);
        if (inner.View().substr(0, prefix.size()) == prefix) out.RemoveProperty(inner);
      }
    }
    return out.SetProperty(name, VJSONValue(Real(fLine))) == VE_OK;
  }

  // The pointer of the next member of top: for an object, reads the name and its colon.
  bool NextPath(OpenContainer& top, std::u16string& path) {
    path = top.fPath;
    path.push_back(u'/');
    if (!top.fObject) {
      path += std::u16string(VString().AppendLong(top.fNextIndex++).View());
      return true;
    }
    std::u16string name;
    if (!ScanString(&name)) return false;
    for (char16_t c : name) {
      if (c == u'~') path += u"~0";
      else if (c == u'/') path += u"~1";
      else path.push_back(c);
    }
    SkipSpace();
    if (!At(u':')) return false;
    ++fPos;
    SkipSpace();
    return true;
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // A string at fPos, decoded into out when given.
  bool ScanString(std::u16string* out) {
    if (!At(u'"')) return false;
    ++fPos;
    while (fPos < fText.size()) {
      char16_t c = fText[fPos++];
      if (c == u'"') return true;
      if (c < 0x20) return false;
      if (c != u'\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (fPos >= fText.size()) return false;
      char16_t e = fText[fPos++];
      char16_t decoded;
      switch (e) {
        case u'"': case u'\\': case u'/': decoded = e; break;
        case u'b': decoded = u'\b'; break;
        case u'f': decoded = u'\f'; break;
        case u'n': decoded = u'\n'; break;
        case u'r': decoded = u'\r'; break;
        case u't': decoded = u'\t'; break;
        case u'u': {
          if (fText.size() - fPos < 4) return false;
          int code = 0;
          for (int k = 0; k < 4; ++k) {
            int d = HexDigit(fText[fPos++]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          decoded = char16_t(code);
          break;
        }
        default: return false;
      }
      if (out) out->push_back(decoded);
    }
    return false;
  }

  // A string, number or literal at fPos.
  bool ScanScalar() {
    if (At(u'"')) return ScanString(nullptr);
    for (std::u16string_view literal : {std::u16string_view(u"true"), std::u16string_view(u"false"),
                                        std::u16string_view(u"null")}) {
      if (fText.substr(fPos, literal.size()) == literal) {
        fPos += literal.size();
        return true;
      }
    }
    size_t start = fPos;
    while (fPos < fText.size()) {
      char16_t c = fText[fPos];
      if (!((c >= u'0' && c <= u'9') || c == u'-' || c == u'+' || c == u'.' || c == u'e' || c == u'E')) break;
      ++fPos;
    }
    return fPos > start;
  }

  std::u16string_view fText;
  size_t fPos = 0;
  sLONG fLine = 1;
};

}  // namespace

VError VJSONImporter::CollectPathsLines(std::u16string_view text, VRefPtr<VJSONObject>& out) {
  out = VRefPtr<VJSONObject>();
  auto object = VRefPtr<VJSONObject>::Adopt(new (std::nothrow) VJSONObject());
  if (!object) return _ThrowError(VE_MEMORY_FULL);
  PathsLinesScanner scanner(text);
  bool scanned;
  try {
    scanned = scanner.Scan(*object);
  } catch (const std::bad_alloc&) {
    return _ThrowError(VE_MEMORY_FULL);
  }
  if (!scanned) return _ThrowError(VE_JSON_SYNTAX_ERROR);
  out = object;
  return VE_OK;
}

}  // namespace kelp
