// The design-time attributes of fields and of the relations that start from them, the comments of
// tables and fields, and the naming functions. Attributes are kept by the engine in the
// extra-properties bags of its fields, relations and tables (keys of strata_bag_keys.h). Every query
// accepts a null proxy or an invalid field number and then answers the key's default.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"

namespace kelp {
class VString;
class VValueBag;
}  // namespace kelp
class CStrataBaseContext;
class CStrataRelation;
class VQ7Database;
class VQ7Structure;
class VStrataTableProxy;

// --- field attributes
bool IsFieldEnterable(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldModifiable(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldMandatory(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldVisible(const VStrataTableProxy* table, kelp::sWORD field);
// "default": a text field; otherwise the value "true".
bool IsFieldMultiLine(const VStrataTableProxy* table, kelp::sWORD field);
// Whether a choice list is attached; outID (may be null) receives its id, -1 when none.
bool IsFieldEnumerated(const VStrataTableProxy* table, kelp::sWORD field, kelp::sLONG* outID);
// The tip text; false and a cleared string when there is none.
bool GetFieldTipText(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& tip);
// The attribute word of the plug-in interface: 0x0001 automatic fill, 0x0100 invisible, 0x0400
// enterable, 0x0800 modifiable, 0x1000 choice list, 0x2000 mandatory, 0x4000 unique, 0x8000 indexed
// or index pending.
uint16_t GetFieldLegacyAttributes(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldStyledText(const VStrataTableProxy* table, kelp::sWORD field);

// --- the many-to-one relation that starts from a field
// The caller's reference; null when there is none.
CStrataRelation* RetainManyToOneStrataRelation(const VStrataTableProxy* table, kelp::sWORD field);
kelp::VRefPtr<kelp::VValueBag> GetFieldLinkExtraProperties(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldLinkAutoWildChar(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldLinkAutoCreate(const VStrataTableProxy* table, kelp::sWORD field);
bool IsFieldLinkAutoFill(const VStrataTableProxy* table, kelp::sWORD field);
// The related (destination) table and field of the application database; false, null and 0 when
// the relation or its destination does not resolve. outTable and outField may be null.
bool GetFieldLinkDestination(const VStrataTableProxy* table, kelp::sWORD field, VStrataTableProxy** outTable,
                             kelp::sWORD* outField);
// The field of the destination table shown for choosing; false, null and 0 when none or when it
// names no valid field.
bool GetFieldLinkChoiceField(CStrataRelation* relation, VStrataTableProxy** outTable, kelp::sWORD* outField);
bool GetFieldLinkChoiceField(const VStrataTableProxy* table, kelp::sWORD field, VStrataTableProxy** outTable,
                             kelp::sWORD* outField);

// --- comments: "comment" elements with format "rtf" and "text"
// The "rtf" comment; false and a cleared string when none.
bool GetTableComment(const VStrataTableProxy* table, kelp::VString& comment);
// The "text" comment (plain text); false and a cleared string when none.
bool GetTableCommentText(const VStrataTableProxy* table, kelp::VString& comment);
bool GetFieldComment(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& comment);
// The field's "text" comment (plain text); false and a cleared string when none.
bool GetFieldCommentText(const VStrataTableProxy* table, kelp::sWORD field, kelp::VString& comment);
// Stores both forms of the comment in one write of the extra properties; answers the engine's error
// (VE_INVALID_PARAMETER for a null proxy, a proxy without table or an invalid field).
kelp::VError SetTableComment(const VStrataTableProxy* table, const kelp::VString& rtfComment,
                             const kelp::VString& textComment, CStrataBaseContext* context);
kelp::VError SetFieldComment(const VStrataTableProxy* table, kelp::sWORD field, const kelp::VString& rtfComment,
                             const kelp::VString& textComment, CStrataBaseContext* context);

// --- names
// Whether the engine accepts name for a table (table: the table being renamed, may be null). With
// alert, the two refusals 1227 (invalid name) and 1095 (name used) are reported to the user.
bool IsGoodTableName(const kelp::VString& name, bool alert, const VStrataTableProxy* table);
// Renames the engine table in context, or in a new context of structure's base when context is
// null; answers the engine's error, VE_UNIMPLEMENTED (kelp 1) without proxy or engine table.
kelp::VError SetTableName(const VStrataTableProxy* table, const kelp::VString& name, VQ7Structure* structure,
                          CStrataBaseContext* context);
// The localized name of a field kind (string group "FieldType"); name unchanged for an unknown kind
// or when the group cannot be read.
void GetFieldKindName(uint8_t kind, kelp::VString& name);

// The alerts of this layer: the program runs headless, so they go to the log. The message is the
// localized numbered string (group, index).
void ShowStructureAlert(kelp::sLONG group, kelp::sLONG index);
