// The picture JSON object and the factory that rebuilds it from its binary content.
#include "platform/pigmo/vjson_picture.h"

#include "platform/basalt/vjson_binary.h"

namespace kelp {

namespace {

VJSONObject* PictureFromBinaryContent(std::string_view bytes) {
  return VJSONPicture::CreateJSONObject(VPicture(bytes));
}

// Registers the factory whenever a program links this file, which it does as soon as it makes or
// recognises picture objects.
const bool kRegistered = (VJSONPicture::RegisterFactory(), true);

}  // namespace

VJSONObject* VJSONPicture::CreateJSONObject(const VPicture& picture) { return new VJSONPicture(picture); }

const VJSONPicture* VJSONPicture::CastJSONObject(const VJSONObject* object) {
  return dynamic_cast<const VJSONPicture*>(object);
}

bool VJSONPicture::GetBinaryContent(VJSONBinaryContent& out) const {
  out.fTag = kBinaryTag;
  out.fBytes = fPicture.GetBytes();
  return true;
}

void VJSONPicture::RegisterFactory() { RegisterJSONBinaryObjectFactory(kBinaryTag, PictureFromBinaryContent); }

}  // namespace kelp
