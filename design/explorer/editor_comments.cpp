// The comments of design objects as the code editor's tips read them.
#include "design/explorer/comments.h"

#include "language/syntax/editor/editor_services.h"
#include "structure/field_attributes.h"

using kelp::VString;

namespace {

// Serves the code editor's comment tips: it loads a method's or a table's comment through
// VCommentManager and exports it as plain text, answering false when nothing loads or the export
// fails.
class EditorComments : public IEditorComments {
 public:
  bool GetMethodComment(VQ7Database* database, int32_t methodId, VString& text) override {
    auto comment = kelp::VRefPtr<VComment>::Adopt(
        VCommentManager::LoadObjectComment(database, kMethodCommentResType, methodId, true, nullptr, 0));
    return comment && comment->Export(text, kCommentPlainText) == kelp::VE_OK;
  }
  bool GetTableComment(VQ7Database* database, VStrataTableProxy* table, int16_t field, VString& text) override {
    // A positive field number reads that field's comment; 0 or below falls through to the table's
    // own comment.
    if (field > 0) return GetFieldCommentText(table, field, text);
    auto comment = kelp::VRefPtr<VComment>::Adopt(VCommentManager::LoadTableComment(database, table, true, nullptr, 0));
    return comment && comment->Export(text, kCommentPlainText) == kelp::VE_OK;
  }
};

}  // namespace

void InstallEditorComments() {
  // Static, so the pointer handed to SetEditorComments stays valid for the rest of the program.
  static EditorComments comments;
  SetEditorComments(&comments);
}
