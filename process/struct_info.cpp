// The structure change notice in its bag form and as the request that tells the server.
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/controller_services.h"
#include "structure/q7_request.h"

namespace {

// The request code that Send hands to StQ7Request to open the request for this notice.
constexpr int16_t kRequestStructInfo = 70;

}  // namespace

// Writes a fixed kind attribute and then the five fields as long attributes; FromValueBag reads
// the same five keys back, so the bag round-trips.
void VStructInfo::ToValueBag(kelp::VValueBag& bag) const {
  bag.SetAttribute(kelp::VString("kind"), "info_struct");
  bag.SetAttribute(kelp::VString("action"), kelp::sLONG(fAction));
  bag.SetAttribute(kelp::VString("id"), kelp::sLONG(fID));
  bag.SetAttribute(kelp::VString("group_id"), kelp::sLONG(fGroupID));
  bag.SetAttribute(kelp::VString("table_id"), kelp::sLONG(fTableID));
  bag.SetAttribute(kelp::VString("parameter"), kelp::sLONG(fParameter));
}

// Each key that is missing (GetLong answers false) leaves its field 0, so a bag holding only
// "action" gives an action with every other field 0.
void VStructInfo::FromValueBag(const kelp::VValueBag& bag) {
  auto read = [&bag](const char* key) {
    kelp::sLONG value = 0;
    return bag.GetLong(kelp::VString(key), value) ? int32_t(value) : 0;
  };
  fAction = read("action");
  fID = read("id");
  fGroupID = read("group_id");
  fTableID = read("table_id");
  fParameter = read("parameter");
}

int16_t VStructInfo::Send() const {
  StQ7Request request(kRequestStructInfo);
  kelp::VStream* out = request->GetOutputStream();
  // The five fields go out as longs in the same order ToValueBag lists them: action, ID, group ID,
  // table ID, parameter.
  for (int32_t value : {fAction, fID, fGroupID, fTableID, fParameter}) out->PutLong(value);
  return request->Send();
}
