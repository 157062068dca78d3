// VJSONPicture: a JSON object that holds a picture, so that pictures travel inside objects and
// collections.
//
// To JSON text the object is its properties alone (usually "{}"): a picture has no JSON text, and a
// writer that must give back what it wrote refuses it (VE_JSON_BINARY_CONTENT). Its binary content,
// under the tag 'pict', is the picture's bytes as they are; the binary form, the cloner and equality
// carry it, and this file registers the factory that rebuilds the object from it.
#pragma once

#include "platform/basalt/vjson_value.h"
#include "platform/pigmo/vpicture.h"

namespace kelp {

class VJSONPicture final : public VJSONObject {
 public:
  // The tag of the binary content.
  static constexpr OsType kBinaryTag = MakeOsType("pict");

  explicit VJSONPicture(const VPicture& picture) : fPicture(picture) {}

  // A new picture object holding a copy of picture, with one reference for the caller.
  static VJSONObject* CreateJSONObject(const VPicture& picture);
  // The picture object that object is, or null when it is another object (or null).
  static const VJSONPicture* CastJSONObject(const VJSONObject* object);

  const VPicture& GetPicture() const { return fPicture; }

  bool GetBinaryContent(VJSONBinaryContent& out) const override;

  // Registers the factory of picture objects for the binary form and the cloner. Done once when
  // this file is linked in; calling it again does no harm.
  static void RegisterFactory();

 protected:
  ~VJSONPicture() override = default;

 private:
  VPicture fPicture;  // a copy of the picture given at creation; never changes afterwards
};

}  // namespace kelp
