/*
 * Tests that a picture JSON object is made and recognised, and that a picture inside an object
 * keeps its bytes through the binary writer and importer and through the cloner. It also checks
 * the text writer: one writer writes the picture as an empty object, and another refuses it with
 * VE_JSON_BINARY_CONTENT. PictureValue builds a value from raw bytes. PictureBytes reads them
 * back, or returns a marker string for anything that is not a picture.
 */
#include "platform/pigmo/vjson_picture.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_cloner.h"
#include "platform/basalt/vjson_writer.h"

using namespace kelp;

namespace {

VJSONValue PictureValue(std::string_view bytes) {
  // Adopt takes the reference CreateJSONObject hands the caller, so it is released when object
  // goes out of scope.
  auto object = VRefPtr<VJSONObject>::Adopt(VJSONPicture::CreateJSONObject(VPicture(bytes)));
  return VJSONValue(object.Get());
}

std::string PictureBytes(const VJSONValue& value) {
  const VJSONPicture* picture = VJSONPicture::CastJSONObject(value.GetObject());
  return picture ? picture->GetPicture().GetBytes() : "not a picture";
}

}  // namespace

TEST(JSONPicture, MakeAndRecognise) {
  VJSONValue value = PictureValue("\x89PNG");
  EXPECT_EQ(PictureBytes(value), "\x89PNG");
  auto plain = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  EXPECT_EQ(VJSONPicture::CastJSONObject(plain.Get()), nullptr);
  EXPECT_EQ(VJSONPicture::CastJSONObject(nullptr), nullptr);
}

// An object that holds a picture: text only without exactness, the binary form and the cloner
// keep the picture.
TEST(JSONPicture, TravelsInsideObjects) {
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject());
  // The string is built with an explicit length of 8 so the leading NUL and the trailing 0xFF byte
  // stay in the picture; a plain literal would stop at the NUL.
  object->SetProperty("photo", PictureValue(std::string("\0GIF89a\xFF", 8)));
  object->SetProperty("caption", VJSONValue(VString("beach")));
  VJSONValue value(object.Get());

  VString text;
  ASSERT_EQ(VJSONWriter(1).StringifyValue(value, text), VE_OK);
  EXPECT_EQ(text.ToUTF8(), R"({"photo":{},"caption":"beach"})");
  {
    StErrorContextInstaller errors(false);
    EXPECT_EQ(VJSONWriter(769).StringifyValue(value, text), VE_JSON_BINARY_CONTENT);
  }

  std::vector<uBYTE> bytes;
  ASSERT_EQ(VJSONBinaryWriter(64).WriteValue(value, bytes), VE_OK);
  VJSONValue back;
  ASSERT_EQ(VJSONBinaryImporter(bytes.data(), bytes.size()).ImportValue(back), VE_OK);
  // The imported value must equal the original, picture bytes included.
  EXPECT_TRUE(back == value);
  EXPECT_EQ(PictureBytes(back.GetObject()->GetProperty("photo")), std::string("\0GIF89a\xFF", 8));

  VJSONValue copy;
  ASSERT_EQ(VJSONCloner().CloneValue(value, copy), VE_OK);
  EXPECT_EQ(PictureBytes(copy.GetObject()->GetProperty("photo")), std::string("\0GIF89a\xFF", 8));
  // Two pictures that differ only in their bytes compare unequal, so equality reaches the binary
  // content.
  EXPECT_FALSE(PictureValue("a") == PictureValue("b"));
}
