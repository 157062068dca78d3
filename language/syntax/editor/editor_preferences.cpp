// VLegacyLanguageSyntax: the method editor's preferences and the styles of the token classes.
#include <iterator>

#include "core/text/vendor_domain.h"
#include "language/syntax/editor/legacy_language_syntax.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/marlo/vpreferences.h"

using kelp::VPreferences;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Both pointers are set by the two static setters and are never deleted here.
VPreferences* sApplicationPreferences = nullptr;  // borrowed
VPreferences* sDefaultPreferences = nullptr;      // borrowed

struct ClassName {
  int32_t styleClass;
  const char* name;
};
// Maps the "kind" names of the language's syntax entries to style classes. Class 14 is missing
// here because the SQL table uses it for its keywords.
constexpr ClassName kLanguageClasses[] = {
    {0, "plain_text"}, {1, "fields"},    {2, "tables"},          {3, "process_variables"},
    {4, "methods"},    {5, "commands"},  {6, "keywords"},        {7, "plug_ins"},
    {8, "errors"},     {9, "comments"},  {10, "local_variables"}, {11, "parameters"},
    {12, "interprocess_variables"}, {13, "constants"}, {15, "member"}, {16, "memberFunc"}};
// SQL kinds map to classes 50 to 56, except "keywords", which maps to 14.
constexpr ClassName kSQLClasses[] = {{50, "normal"},  {14, "keywords"},    {51, "numbers"},
                                     {52, "strings"}, {53, "names"},       {54, "comparisons"},
                                     {55, "function_keywords"}, {56, "debug"}};

// The style bits kept in fStyles for each class.
enum : uint32_t { kStyleItalic = 1, kStyleBold = 2, kStyleUnderline = 4 };

// Puts the vendor-domain prefix in front of a preference path.
VString PathOf(const char* path) {
  VString full(kQ7VendorDomainPrefix);
  full.AppendUTF8(path);
  return full;
}

// The bag at path of prefs; null when prefs or the bag is missing.
const VValueBag* GroupOf(VPreferences* prefs, const VString& path) {
  if (!prefs || !prefs->GetBag()) return nullptr;
  return prefs->GetBag()->GetUniqueElement(path);
}

// Reads key of the group at path: the default preferences', then the user's over them.
template <class T, class Getter>
void ReadKey(VPreferences* prefs, const VString& path, const char* key, T& value, Getter get) {
  // The default preferences are read first and the given ones second, so a value present in both
  // ends as the given one's. When neither source has the group, value is left as passed in.
  for (VPreferences* source : {sDefaultPreferences, prefs}) {
    if (const VValueBag* group = GroupOf(source, path)) (group->*get)(VString(key), value);
  }
}

void ReadBool(VPreferences* prefs, const VString& path, const char* key, bool& value) {
  ReadKey(prefs, path, key, value, &VValueBag::GetBool);
}
void ReadLong(VPreferences* prefs, const VString& path, const char* key, int32_t& value) {
  // The value goes through an sLONG so that GetLong receives its own type, and the result is
  // copied back.
  kelp::sLONG read = value;
  ReadKey(prefs, path, key, read, &VValueBag::GetLong);
  value = read;
}
void ReadString(VPreferences* prefs, const VString& path, const char* key, VString& value) {
  ReadKey(prefs, path, key, value, &VValueBag::GetString);
}

bool SameText(const VString& text, const char* what) { return text.EqualTo(VString(what), kelp::CompareOptions::Diacritical); }

// A colour bag: its "red", "green", "blue" and "alpha" attributes (0 to 255; a missing one keeps its value).
void ReadColorBag(const VValueBag& bag, VEditorColor& colour) {
  // Each channel is written only when its attribute is read, and is clamped to 0..255, so 300
  // becomes 255 and -5 becomes 0.
  auto channel = [&bag](const char* name, uint8_t& out) {
    kelp::sLONG value = 0;
    if (bag.GetLong(VString(name), value)) out = uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
  };
  channel("red", colour.red);
  channel("green", colour.green);
  channel("blue", colour.blue);
  channel("alpha", colour.alpha);
}

}  // namespace

void VLegacyLanguageSyntax::SetApplicationPreferences(VPreferences* prefs) { sApplicationPreferences = prefs; }
void VLegacyLanguageSyntax::SetDefaultPreferences(VPreferences* prefs) { sDefaultPreferences = prefs; }

void VLegacyLanguageSyntax::UpdatePreferences(VPreferences* prefs) {
  // A null prefs falls back to the application preferences. The signal is triggered even when
  // nothing could be loaded.
  LoadPreferences(prefs ? prefs : sApplicationPreferences);
  fPreferencesSignal.Trigger();
}

void VLegacyLanguageSyntax::LoadPreferences(VPreferences* prefs) {
  // With no preferences, every setting keeps its current value.
  if (!prefs) return;
  const VString general = PathOf("/method_editor/general");
  const VString options = PathOf("/method_editor/options");

  // The font name starts as the "default_font" placeholder, so a name that neither source sets, or
  // one set to that placeholder, ends as "Menlo Regular".
  fFontName = VString("default_font");
  ReadString(prefs, general, "font_name", fFontName);
  // Every system the program runs on passes the system-version test that chooses the fixed-width font.
  if (fFontName == VString("default_font")) fFontName = VString("Menlo Regular");

  ReadLong(prefs, general, "font_size", fFontSize);
  ReadLong(prefs, options, "indentation", fIndentation);
  ReadBool(prefs, options, "show_line_numbers", fShowLineNumbers);
  ReadBool(prefs, options, "show_lists", fShowLists);
  ReadBool(prefs, options, "suggest_constants", fSuggestConstants);
  ReadBool(prefs, options, "suggest_variables", fSuggestVariables);
  ReadBool(prefs, options, "suggest_tables", fSuggestTables);

  // "box" is the default text. A text matching none of the four names leaves
  // fMatchingParenthesisStyle as it was; the same rule holds for hilite_same_word below.
  VString text("box");
  ReadString(prefs, options, "matching_parenthesis_style", text);
  if (SameText(text, "none")) fMatchingParenthesisStyle = kParenNone;
  else if (SameText(text, "box")) fMatchingParenthesisStyle = kParenBox;
  else if (SameText(text, "bold")) fMatchingParenthesisStyle = kParenBold;
  else if (SameText(text, "backColor")) fMatchingParenthesisStyle = kParenBackColor;

  text = VString("noHilite");
  ReadString(prefs, options, "hilite_same_word", text);
  if (SameText(text, "noHilite")) fSameWordHighlighting = kNoHilite;
  else if (SameText(text, "hiliteOnCursor")) fSameWordHighlighting = kHiliteOnCursor;
  else if (SameText(text, "hiliteOnFullySelected")) fSameWordHighlighting = kHiliteOnFullySelected;

  // Indexed by editor colour slot. Each bag's path is relative to "/method_editor/", and
  // LoadPreferences_Color adds the vendor prefix.
  static constexpr const char* kColorBags[kEditorColorCount] = {
      "cursor_line_color", "cursor_line_back_color", "hilite_back_color", "same_word_back_color",
      "matching_parenthesis_back_color", "suggestion_color", "back_color", "matching_parenthesis_color",
      "protected_color", "hilite_block_back_color"};
  for (int i = 0; i < kEditorColorCount; ++i) {
    VString path("/method_editor/");
    path.AppendUTF8(kColorBags[i]);
    LoadPreferences_Color(prefs, path, fColors[i]);
  }

  text = VString("tabAndDelimitors");
  ReadString(prefs, options, "character_suggestion_validation", text);
  // Any text other than "tabAndDelimitors" turns off accepting a suggestion on delimiters.
  fValidateTipsOnDelimiters = SameText(text, "tabAndDelimitors");

  ReadBool(prefs, options, "show_tabulation_line", fShowTabulationLine);
  ReadBool(prefs, options, "show_blocks_lines", fShowBlocksLines);
  ReadBool(prefs, options, "autohide_collapse_button", fAutohideCollapseButton);
  ReadBool(prefs, options, "show_blocks_hilite", fShowBlocksHilite);

  // The user's class styles override the defaults class by class.
  const VString editor = PathOf("/method_editor");
  // Class styles from the defaults are loaded first, so a class that the given preferences also
  // style ends with their values.
  for (VPreferences* source : {sDefaultPreferences, prefs}) {
    if (const VValueBag* bag = GroupOf(source, editor)) LoadPreferences_SyntaxStyles(*bag);
  }
}

// The colour is read from the "color" element of the bag at the prefixed path, first in the
// defaults and then in prefs. A missing channel keeps its previous value.
void VLegacyLanguageSyntax::LoadPreferences_Color(VPreferences* prefs, const VString& path, VEditorColor& colour) {
  VString full(kQ7VendorDomainPrefix);
  full.AppendString(path);
  for (VPreferences* source : {sDefaultPreferences, prefs}) {
    const VValueBag* bag = GroupOf(source, full);
    if (const VValueBag* element = bag ? bag->GetUniqueElement(VString("color")) : nullptr) ReadColorBag(*element, colour);
  }
}

// Only "syntax_style" elements whose "syntax" attribute is "Q7" or "SQL" are used. Their entries
// are the child elements also named "syntax".
void VLegacyLanguageSyntax::LoadPreferences_SyntaxStyles(const VValueBag& bag) {
  const kelp::VBagArray* styles = bag.GetElements(VString("syntax_style"));
  if (!styles) return;
  for (const kelp::VRefPtr<VValueBag>& style : *styles) {
    VString syntax;
    if (!style->GetString(VString("syntax"), syntax)) continue;
    bool sql;
    if (syntax == VString("Q7")) sql = false;
    else if (syntax == VString("SQL")) sql = true;
    else continue;
    const kelp::VBagArray* entries = style->GetElements(VString("syntax"));
    if (!entries) continue;
    for (const kelp::VRefPtr<VValueBag>& entry : *entries) LoadPreferences_OneSyntax(*entry, sql);
  }
}

// The kind name is looked up in the table of its own syntax, so "keywords" gives 14 for SQL and 6
// for the language. An unknown kind, or one with no "kind" attribute, is ignored.
void VLegacyLanguageSyntax::LoadPreferences_OneSyntax(const VValueBag& bag, bool sql) {
  VString kind;
  if (!bag.GetString(VString("kind"), kind)) return;
  int32_t styleClass = -1;
  if (sql) {
    for (const ClassName& entry : kSQLClasses)
      if (kind == VString(entry.name)) styleClass = entry.styleClass;
  } else {
    for (const ClassName& entry : kLanguageClasses)
      if (kind == VString(entry.name)) styleClass = entry.styleClass;
  }
  if (styleClass < 0) return;

  VEditorColor colour;
  if (const VValueBag* element = bag.GetUniqueElement(VString("color"))) ReadColorBag(*element, colour);
  // The class colour starts from VEditorColor's default and is always made opaque.
  colour.alpha = 255;
  uint32_t bits = 0;
  if (const VValueBag* style = bag.GetUniqueElement(VString("style"))) {
    bool on = false;
    if (style->GetBool(VString("bold"), on) && on) bits |= kStyleBold;
    on = false;
    if (style->GetBool(VString("italic"), on) && on) bits |= kStyleItalic;
    on = false;
    if (style->GetBool(VString("underline"), on) && on) bits |= kStyleUnderline;
  }
  // The bits replace the old ones instead of merging with them, so an entry without a "style"
  // element clears bold, italic and underline for its class.
  fStyles[styleClass] = bits;
  fClassColors[styleClass] = colour;
}

void VLegacyLanguageSyntax::GetStyle(int32_t styleClass, bool& bold, bool& italic, bool& underline, uint8_t& red,
                                     uint8_t& green, uint8_t& blue) {
  // A class never styled is entered as plain opaque black, as the editor first sees it.
  const uint32_t bits = fStyles.try_emplace(styleClass, 0).first->second;
  // try_emplace adds a map entry for every class asked about, so the maps grow with each new class
  // queried.
  const VEditorColor colour = fClassColors.try_emplace(styleClass, VEditorColor()).first->second;
  bold = (bits & kStyleBold) != 0;
  italic = (bits & kStyleItalic) != 0;
  underline = (bits & kStyleUnderline) != 0;
  red = colour.red;
  green = colour.green;
  blue = colour.blue;
}

// Sends classes 0 to 16, which include SQL keywords at 14, and 50 to 56 to the document. doc must
// not be null.
void VLegacyLanguageSyntax::InitColors(ICodeEditorDocument* doc) {
  auto send = [this, doc](int32_t styleClass) {
    bool bold, italic, underline;
    uint8_t red, green, blue;
    GetStyle(styleClass, bold, italic, underline, red, green, blue);
    doc->SetStyle(styleClass, bold, italic, underline, red, green, blue);
  };
  for (int32_t styleClass = 0; styleClass <= 16; ++styleClass) send(styleClass);
  for (int32_t styleClass = 50; styleClass <= 56; ++styleClass) send(styleClass);
}
