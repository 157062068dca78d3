// The detailed description of a JSON object.
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

namespace kelp {

VError VJSONObject::GetDescription(VString& out) const {
  VJSONWriter writer(JSON_WRITER_INDENT | JSON_WRITER_DATE_TEXT);
  return writer.StringifyObject(this, out);
}

}  // namespace kelp
