// The structure definition as an XML document.
#include "structure/structure_xml.h"

#include <map>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_index.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

// With a null base or null definition, nothing is added.
void AddIndexesReferencesToFieldsInBag(CStrataBase* base, VValueBag* definition) {
  if (!base || !definition) return;
  // 1. The first field element of each UUID.
  std::map<kelp::VUUID, VValueBag*> fields;
  if (const kelp::VBagArray* tables = definition->GetElements(StrataBagKeys::table.GetName())) {
    for (const auto& table : *tables) {
      const kelp::VBagArray* elements = table->GetElements(StrataBagKeys::field.GetName());
      if (!elements) continue;
      for (const auto& field : *elements) {
        kelp::VUUID id = StrataBagKeys::uuid.Get(field.Get());
        // emplace never replaces a key, so a later field element with the same UUID keeps the
        // first one's entry and gets no references.
        fields.emplace(id, field.Get());
      }
    }
  }
  // 2.
  std::vector<CStrataIndex*> indexes;
  // When the indexes cannot be read, no field is touched, even though the UUID map has already
  // been built.
  if (base->RetainIndexes(indexes) != kelp::VE_OK) return;
  // 3.
  for (CStrataIndex* index : indexes) {
    kelp::VUUID indexID;
    index->GetUUID(indexID);
    std::vector<CStrataField*> indexFields;
    // Each field handed back here is released below, whether or not a field element matched it,
    // just as each index is released after its fields.
    index->RetainFields(indexFields);
    for (CStrataField* field : indexFields) {
      auto found = fields.find(field->GetUUID());
      if (found != fields.end()) {
        // Each reference gets a fresh bag that holds only the index UUID, so one index covering
        // two fields adds two separate elements.
        auto ref = VRefPtr<VValueBag>::Adopt(new VValueBag());
        StrataBagKeys::uuid.Set(ref.Get(), indexID);
        found->second->AddElement(StrataBagKeys::index_ref.GetName(), ref.Get());
      }
      field->Release();
    }
    index->Release();
  }
}

void SortStructureDefinition(VValueBag& definition) {
  // The ordering table is read row by row from its first cell, with kOrderingColumns cells per
  // row.
  definition.SortElements(StrataBagKeys::base.GetName(), &StrataBagKeys::ordering[0][0],
                          StrataBagKeys::kOrderingColumns);
}

VString BagToXMLDocument(const VValueBag& bag, const VString& rootName, const VString& dtdURL, bool lineFeed,
                         bool indent, const VString& styleSheetLine) {
  // The document type line always ends with a line feed, whatever lineFeed says, and an empty
  // styleSheetLine adds nothing.
  VString text("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  if (lineFeed) text.AppendUTF8("\n");
  if (!dtdURL.IsEmpty()) {
    text.AppendUTF8("<!DOCTYPE ");
    text.AppendString(rootName);
    text.AppendUTF8(" SYSTEM \"");
    text.AppendString(dtdURL);
    text.AppendUTF8("\" >\n");
  }
  text.AppendString(styleSheetLine);
  bag.DumpXML(text, rootName, indent);
  return text;
}
