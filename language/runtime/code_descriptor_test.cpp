// Code descriptors: labels, validation, comparison, method paths and the stream form.
#include "language/runtime/code_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "structure/q7_database.h"
#include "platform/basalt/vstream.h"
#include "structure/method_list.h"
#include "testing/support/structure/method_list_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Builds a host database holding project method 12 named "Compute", attaches a component named
// "Widgets" to it and makes the host the application database for the length of one test.
class CodeDescriptorTest : public ::testing::Test {
 protected:
  // The method is added before the host is made the application database. TearDown clears that
  // setting so no later test sees this fixture's host, which is released with the fixture.
  void SetUp() override {
    fMethod = method_list_test::AddMethod(fHost.Get(), 12, "Compute");
    fHost->SetName(VString("Host"));
    fComponent->SetName(VString("Widgets"));
    // Attaching the component is what lets labels of its code carry "(Widgets)" in
    // FormObjectLabelsNameTheirComponent.
    fHost->AddComponent(fComponent.Get());
    VQ7Database::SetApplicationDatabase(fHost.Get());
  }
  void TearDown() override { VQ7Database::SetApplicationDatabase(nullptr); }

  // The stream form of descriptor.
  static std::vector<uint8_t> Write(const VCodeDescriptor* descriptor) {
    // Writes into memory: the code type first, then the class's fields. A failing write fails the
    // test here rather than showing up later as a puzzling read.
    kelp::VMemoryStream stream;
    stream.OpenWriting();
    EXPECT_EQ(VCodeDescriptor::WriteCodeDescToStream(&stream, descriptor), kelp::VE_OK);
    stream.CloseWriting(true);
    return stream.StealData();
  }
  // Reads bytes back; the error, and the descriptor in out (adopted).
  static kelp::VError Read(const std::vector<uint8_t>& bytes, VRefPtr<VCodeDescriptor>& out) {
    // The stream covers exactly the given bytes, so a shortened vector is a stream that ends
    // early. out adopts the single reference the reader hands back, or holds null.
    kelp::VConstPtrStream stream(bytes.data(), bytes.size());
    stream.OpenReading();
    VCodeDescriptor* descriptor = nullptr;
    kelp::VError error = VCodeDescriptor::ReadCodeDescFromStream(&stream, 0, descriptor);
    stream.CloseReading();
    out = VRefPtr<VCodeDescriptor>::Adopt(descriptor);
    return error;
  }
  static VString Label(const VCodeDescriptor* descriptor, bool decorated = false) {
    VString label;
    descriptor->GetLabelString(label, decorated);
    return label;
  }

  // Adopt takes over the one reference new gives, so each database is released with the fixture.
  VRefPtr<VQ7Database> fHost = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VRefPtr<VQ7Database> fComponent = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  VRefPtr<VMethodInfo_resource> fMethod;
};

TEST_F(CodeDescriptorTest, ProjectMethodLabelsFollowRenamesOnlyWithoutAStoredName) {
  // named is validated at construction with its name. byID holds only ID 12 and takes its name
  // from the host.
  auto named = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fHost.Get(), 12, VString("Compute")));
  auto byID = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fHost.Get(), 12));
  EXPECT_EQ(Label(byID.Get()).ToUTF8(), "Compute");
  auto database = VRefPtr<VQ7Database>::Adopt(new VQ7Database());
  ASSERT_TRUE(method_list_test::AddMethod(database.Get(), 12, "Calculate"));
  // In a database where method 12 is called "Calculate", a descriptor built with the name
  // "Compute" keeps that label. One built by ID alone shows the current name, "Calculate".
  auto old = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database.Get(), 12, VString("Compute")));
  auto fresh = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(database.Get(), 12));
  EXPECT_EQ(Label(old.Get()).ToUTF8(), "Compute");
  EXPECT_EQ(Label(fresh.Get()).ToUTF8(), "Calculate");

  EXPECT_TRUE(byID->Validate());
  VString name;
  byID->GetMethodName(name);
  EXPECT_EQ(name.ToUTF8(), "Compute");
  // IsEqual needs both sides validated with the same type, ID and database; byID became validated
  // a few lines above.
  EXPECT_TRUE(named->IsEqual(byID.Get()));
  EXPECT_TRUE(named->DoMatch(byID.Get()));
  VMethodPath path;
  // The path of a project method is its bare name, "Compute".
  ASSERT_TRUE(byID->GetMethodPath(path));
  VString text;
  path.GetPath(text);
  EXPECT_EQ(text.ToUTF8(), "Compute");

  // The host has no method 99: Validate fails, the path is cleared, and the title and label are
  // empty.
  auto missing = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fHost.Get(), 99));
  EXPECT_FALSE(missing->Validate());
  EXPECT_FALSE(missing->GetMethodPath(path));
  EXPECT_TRUE(path.IsEmpty());
  VString title;
  missing->GetEditorWindowTitle(title);
  EXPECT_TRUE(title.IsEmpty());
  EXPECT_TRUE(Label(missing.Get()).IsEmpty());
}

TEST_F(CodeDescriptorTest, DatabaseMethodsMatchAcrossDatabasesButAreNotEqual) {
  // DoMatch of database methods compares their number only, so method 1 of the host matches method
  // 1 of the component. IsEqual also compares the database and refuses them.
  auto host = VRefPtr<VDatabaseMethodDesc>::Adopt(new VDatabaseMethodDesc(fHost.Get(), 1));
  auto component = VRefPtr<VDatabaseMethodDesc>::Adopt(new VDatabaseMethodDesc(fComponent.Get(), 1));
  auto other = VRefPtr<VDatabaseMethodDesc>::Adopt(new VDatabaseMethodDesc(fHost.Get(), 3));
  EXPECT_TRUE(host->DoMatch(component.Get()));
  EXPECT_FALSE(host->IsEqual(component.Get()));
  EXPECT_FALSE(host->DoMatch(other.Get()));
  EXPECT_FALSE(host->IsEqual(other.Get()));
  VMethodPath path;
  ASSERT_TRUE(other->GetMethodPath(path));
  VString text;
  path.GetPath(text);
  // Number 3 gives the path "[databaseMethod]/onExit".
  EXPECT_EQ(text.ToUTF8(), "[databaseMethod]/onExit");
  // Number 17 gives no method path at all.
  auto outOfRange = VRefPtr<VDatabaseMethodDesc>::Adopt(new VDatabaseMethodDesc(fHost.Get(), 17));
  EXPECT_FALSE(outOfRange->GetMethodPath(path));
  // A descriptor of another class never matches.
  auto project = VRefPtr<VProjectMethodDesc>::Adopt(new VProjectMethodDesc(fHost.Get(), 1, VString("m")));
  EXPECT_FALSE(host->DoMatch(project.Get()));
}

TEST_F(CodeDescriptorTest, FormObjectLabelsNameTheirComponent) {
  auto own = VRefPtr<VFormObjectMethodDesc>::Adopt(new VFormObjectMethodDesc(
      fHost.Get(), nullptr, 4, 40, VString("Entry"), VString("okButton"), VString("bOK")));
  auto component = VRefPtr<VFormObjectMethodDesc>::Adopt(new VFormObjectMethodDesc(
      fComponent.Get(), nullptr, 4, 40, VString("Entry"), VString("okButton"), VString("bOK")));
  // Decorated, the component's label gains its name in parentheses. Code of the host's own
  // database gets no suffix, and the undecorated label of the component gets none either.
  EXPECT_EQ(Label(own.Get(), true).ToUTF8(), "Entry.okButton");
  EXPECT_EQ(Label(component.Get(), true).ToUTF8(), "Entry.okButton (Widgets)");
  EXPECT_EQ(Label(component.Get(), false).ToUTF8(), "Entry.okButton");
  VString label;
  // The variable name "bOK" takes the object name's place after the form name.
  own->GetLabelStringUsingVariableName(label);
  EXPECT_EQ(label.ToUTF8(), "Entry.bOK");
  // Descriptors with the same form and object names match even across databases.
  EXPECT_TRUE(own->DoMatch(component.Get()));
  EXPECT_TRUE(own->BelongsToForm(4));
  EXPECT_FALSE(own->BelongsToForm(5));
  VMethodPath path;
  // With a null table the form is a project form, so the path is "[projectForm]/Entry/okButton".
  ASSERT_TRUE(own->GetMethodPath(path));
  VString text;
  path.GetPath(text);
  EXPECT_EQ(text.ToUTF8(), "[projectForm]/Entry/okButton");
}

TEST_F(CodeDescriptorTest, EveryClassGoesThroughItsStreamForm) {
  // Each of five descriptor classes is written and read back. Type, ID and database must survive,
  // and every shorter prefix of its bytes must fail.
  std::vector<VRefPtr<VCodeDescriptor>> descriptors;
  descriptors.push_back(VRefPtr<VCodeDescriptor>::Adopt(new VProjectMethodDesc(fHost.Get(), 12, VString("Compute"))));
  descriptors.push_back(VRefPtr<VCodeDescriptor>::Adopt(new VFormObjectMethodDesc(
      fComponent.Get(), nullptr, 4, 40, VString("Entry"), VString("okButton"), VString("bOK"))));
  descriptors.push_back(
      VRefPtr<VCodeDescriptor>::Adopt(new VFormMethodDesc(fHost.Get(), nullptr, 41, 5, VString("List"))));
  descriptors.push_back(VRefPtr<VCodeDescriptor>::Adopt(new VDatabaseMethodDesc(fComponent.Get(), 6)));
  descriptors.push_back(VRefPtr<VCodeDescriptor>::Adopt(new VTriggerMethodDesc(fHost.Get(), nullptr, 77)));
  for (auto& written : descriptors) {
    // Failures inside the loop are tagged with the code type, e.g. 7 for the trigger.
    SCOPED_TRACE(int(written->GetCodeType()));
    VRefPtr<VCodeDescriptor> read;
    ASSERT_EQ(Read(Write(written.Get()), read), kelp::VE_OK);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetCodeType(), written->GetCodeType());
    EXPECT_EQ(read->GetCodeID(), written->GetCodeID());
    EXPECT_EQ(read->GetDatabase(), written->GetDatabase());
    // Form and form object descriptors are exempt from DoMatch because they come back without
    // their form name.
    EXPECT_TRUE(read->DoMatch(written.Get()) || written->GetCodeType() == kCodeTypeFormMethod ||
                written->GetCodeType() == kCodeTypeFormObjectMethod);
    // Truncated anywhere: the stream's error and no descriptor, never a read past the end.
    std::vector<uint8_t> bytes = Write(written.Get());
    // Sizes run from 0, an empty stream where even the code type cannot be read, to one byte short
    // of the full form.
    for (size_t size = 0; size < bytes.size(); ++size) {
      VRefPtr<VCodeDescriptor> cut;
      EXPECT_NE(Read(std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(size)), cut), kelp::VE_OK) << size;
      EXPECT_FALSE(cut) << size;
    }
  }
  // The project method comes back by its ID: its name returns through Validate.
  VRefPtr<VCodeDescriptor> project;
  // The stream holds ID 12, not the name; Validate then finds "Compute" in the host.
  ASSERT_EQ(Read(Write(descriptors[0].Get()), project), kelp::VE_OK);
  EXPECT_TRUE(project->Validate());
  EXPECT_EQ(Label(project.Get()).ToUTF8(), "Compute");
  // A form object method read back has no form name until its form is found again.
  VRefPtr<VCodeDescriptor> object;
  ASSERT_EQ(Read(Write(descriptors[1].Get()), object), kelp::VE_OK);
  // The cast checks that code type 2 came back as the form object class.
  auto* formObject = dynamic_cast<VFormObjectMethodDesc*>(object.Get());
  ASSERT_NE(formObject, nullptr);
  EXPECT_TRUE(formObject->GetFormName().IsEmpty());
  EXPECT_EQ(formObject->GetObjectName().ToUTF8(), "okButton");
  // Without its form name the descriptor is not validated.
  EXPECT_FALSE(object->Validate());
}

TEST_F(CodeDescriptorTest, BadStreamsGiveNoDescriptor) {
  // The tag processor writes its type alone, which reads back as no descriptor and no error.
  auto tags = VRefPtr<VTagParserDesc>::Adopt(new VTagParserDesc(fHost.Get()));
  std::vector<uint8_t> bytes = Write(tags.Get());
  // The tag processor writes only its code type, 9, as two bytes, low byte first. Reading those
  // bytes gives neither a descriptor nor an error.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{9, 0}));
  VRefPtr<VCodeDescriptor> read;
  EXPECT_EQ(Read(bytes, read), kelp::VE_OK);
  EXPECT_FALSE(read);
  // Types 0, 4, 6, 8, -1 and 300 have no class, so NewCodeDesc gives null for each.
  for (int16_t type : {0, 4, 6, 8, -1, 300}) {
    EXPECT_EQ(VCodeDescriptor::NewCodeDesc(type), nullptr) << type;
  }

  // A trigger whose table reference names more than 5 parent tables.
  auto trigger = VRefPtr<VTriggerMethodDesc>::Adopt(new VTriggerMethodDesc(fHost.Get(), nullptr, 77));
  // A trigger with a null table ends in an empty two-byte table reference, cut off below so a
  // hand-built one can follow.
  bytes = Write(trigger.Get());
  ASSERT_GE(bytes.size(), 2u);
  bytes.erase(bytes.end() - 2, bytes.end());  // drop the empty table reference
  // Appends an int16 low byte first, the order the bytes of this stream form use.
  auto append = [&bytes](int16_t value) {
    bytes.push_back(uint8_t(value & 0xFF));
    bytes.push_back(uint8_t((value >> 8) & 0xFF));
  };
  // head is the trigger's bytes up to its table reference; each count starts again from it.
  std::vector<uint8_t> head = bytes;
  for (int16_t count : {int16_t(5), int16_t(6), int16_t(-1)}) {
    bytes = head;
    // Writes table 3, field 0, then the parent count and five parent entries of 1. A count of 5
    // reads exactly those entries and succeeds; 6 and -1 are refused with VE_UNIMPLEMENTED and no
    // descriptor.
    append(3);
    append(0);
    append(count);
    for (int16_t i = 0; i < 5; ++i) append(1);
    EXPECT_EQ(Read(bytes, read), count == 5 ? kelp::VE_OK : kelp::VE_UNIMPLEMENTED) << count;
    EXPECT_EQ(bool(read), count == 5) << count;
  }
  // A code type inside the fields that is not the descriptor's own.
  bytes = Write(trigger.Get());
  // Byte 6 is treated as the low byte of the code type repeated inside the fields. Setting it to
  // 1, the project method type rather than the trigger's 7, makes the read answer
  // VE_STREAM_BAD_DATA.
  bytes[6] = 1;
  EXPECT_EQ(Read(bytes, read), kelp::VE_STREAM_BAD_DATA);
  EXPECT_FALSE(read);
}

}  // namespace
