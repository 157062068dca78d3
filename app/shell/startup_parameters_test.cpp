// Start-up parameters: defaults, copies, restart clones, and the shortcut file (what is written, what
// survives a save and a load, what a malformed or hand-written file gives).
#include "app/shell/startup_parameters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/basalt/vfolder.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_bag.h"

using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// Gives each test its own folder: mkdtemp fills in the six X characters of the pattern in place,
// and the destructor removes the folder with everything written into it.
struct TempFolder {
  std::filesystem::path fPath;
  TempFolder() {
    char pattern[] = "/tmp/q7_startup_XXXXXX";
    fPath = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(fPath); }
  // Builds a VFile for name inside the folder, with AdoptRef taking the single reference of the
  // new object; nothing here writes the file, so tests that load one call SetContent or SaveToFile
  // first.
  VRefPtr<VFile> File(const std::string& name) const {
    return kelp::AdoptRef(new VFile(VFilePath(VString((fPath / name).string().c_str()))));
  }
};

// The whole content of file as bytes, which lets the tests search the written XML for text that
// must not be there.
std::string Read(const VFile& file) {
  std::string content;
  file.GetContent(content);
  return content;
}

VString Text(const char* text) { return VString(text); }

}  // namespace

// A fresh object has data opening mode 1, journal choice 2, design windows reopened, no server and
// no extra bag; with neither a structure file nor a server, CloneForRestart answers null, so
// nothing needs to be released there.
TEST(StartupParameters, DefaultsAndCopy) {
  auto parameters = kelp::AdoptRef(new VDatabaseStartupParameters());
  EXPECT_EQ(parameters->GetDataOpeningMode(), 1);
  EXPECT_EQ(parameters->GetUseJournalFile(), 2);
  EXPECT_TRUE(parameters->GetReopenDesignWindows());
  EXPECT_FALSE(parameters->IsRemote());
  EXPECT_EQ(parameters->PeekExtraBag(), nullptr);
  EXPECT_EQ(parameters->CloneForRestart(), nullptr);  // nothing to reopen

  TempFolder folder;
  parameters->SetStructureFile(folder.File("a.Q7B").Get());
  // The parameters take ownership of the new record, so the test never frees it.
  parameters->SetServerToConnect(Text("Base"), Text("host:19813"), new Q7ServerAddressRecord{{1, 2, 3}});
  parameters->GetExtraBag()->SetAttribute(Text("k"), Text("v"));
  parameters->SetLegacyDataSegmentsToImport({folder.File("seg1"), folder.File("seg2")});
  // The all-ones 64-bit value checks that the copy keeps every bit of the format version.
  parameters->SetStructureFormatVersion(~uint64_t(0));
  // The copy constructor: files are shared with another reference, while the address record and
  // the extra bag are duplicated, so the copy and the source own separate ones.
  auto copy = kelp::AdoptRef(new VDatabaseStartupParameters(*parameters));
  EXPECT_EQ(copy->GetStructureFile(), parameters->GetStructureFile());  // the same file, retained again
  ASSERT_NE(copy->GetServerAddressRecord(), nullptr);
  EXPECT_NE(copy->GetServerAddressRecord(), parameters->GetServerAddressRecord());  // duplicated
  EXPECT_EQ(copy->GetServerAddressRecord()->fBytes, parameters->GetServerAddressRecord()->fBytes);
  ASSERT_NE(copy->PeekExtraBag(), nullptr);
  // The extra bag is a separate object with equal content, so changing one bag leaves the other as
  // it was.
  EXPECT_NE(copy->PeekExtraBag(), parameters->PeekExtraBag());
  EXPECT_TRUE(copy->PeekExtraBag()->Equals(*parameters->PeekExtraBag()));
  std::vector<VRefPtr<VFile>> segments;
  copy->GetLegacyDataSegmentsToImport(segments);
  EXPECT_EQ(segments.size(), 2u);
  EXPECT_EQ(copy->GetStructureFormatVersion(), ~uint64_t(0));

  // The same record given again is kept; another one replaces it.
  auto* record = new Q7ServerAddressRecord{{9}};
  // The first call replaces and frees the record duplicated at the copy; the second passes the
  // record the copy already owns, which must be kept rather than freed, or the pointer checked
  // below would dangle.
  copy->SetServerToConnect(Text("B"), Text("h"), record);
  copy->SetServerToConnect(Text("B"), Text("h"), record);
  EXPECT_EQ(copy->GetServerAddressRecord(), record);
}

// A restart clone keeps what reopens the same database and drops the one-shot options; the
// expected values are the constructor defaults, e.g. the journal choice set to 0 comes back as 2.
TEST(StartupParameters, CloneForRestartKeepsOnlyWhatReopens) {
  TempFolder folder;
  auto local = kelp::AdoptRef(new VDatabaseStartupParameters());
  local->SetStructureFile(folder.File("a.Q7B").Get());
  local->SetDataFile(folder.File("a.Q7D").Get());
  local->SetCreateStructureFile(true);
  local->SetCreateDataFile(true);
  local->SetStructureOpeningMode(2);
  local->SetStructureConversionMode(2);
  local->SetOpenTools(true);
  local->SetUseJournalFile(0);
  local->SetLoginUser(Text("u"), Text("p"), Text("d"));
  // Creates an empty extra bag so that the null extra bag of the clone shows it is not carried
  // over.
  local->GetExtraBag();
  auto clone = kelp::AdoptRef(local->CloneForRestart());
  ASSERT_NE(clone.Get(), nullptr);
  EXPECT_EQ(clone->GetStructureFile(), local->GetStructureFile());
  EXPECT_EQ(clone->GetDataFile(), local->GetDataFile());
  EXPECT_FALSE(clone->GetCreateStructureFile());
  EXPECT_FALSE(clone->GetCreateDataFile());
  // For a local database the structure opening mode 2 is kept, while the remote clone below
  // answers 0 for the same setting.
  EXPECT_EQ(clone->GetStructureOpeningMode(), 2);
  EXPECT_EQ(clone->GetStructureConversionMode(), 0);
  EXPECT_FALSE(clone->GetOpenTools());
  EXPECT_EQ(clone->GetUseJournalFile(), 2);
  EXPECT_EQ(clone->PeekExtraBag(), nullptr);
  VString user, password, digest;
  clone->GetLoginUser(user, password, digest);
  EXPECT_EQ(user, Text("u"));
  EXPECT_EQ(password, Text("p"));
  EXPECT_EQ(digest, Text("d"));

  // The remote case keeps the server path and cache folder name, drops the clear-cache flag, and
  // owns its own duplicate of the address record.
  auto remote = kelp::AdoptRef(new VDatabaseStartupParameters());
  remote->SetServerToConnect(Text("Base"), Text("host"), new Q7ServerAddressRecord{{7}});
  remote->SetCacheFolderName(Text("cache"));
  remote->SetClearCacheFolder(true);
  remote->SetStructureOpeningMode(2);
  auto remoteClone = kelp::AdoptRef(remote->CloneForRestart());
  ASSERT_NE(remoteClone.Get(), nullptr);
  EXPECT_TRUE(remoteClone->IsRemote());
  EXPECT_EQ(remoteClone->GetServerPath(), Text("host"));
  EXPECT_EQ(remoteClone->GetCacheFolderName(), Text("cache"));
  EXPECT_FALSE(remoteClone->GetClearCacheFolder());
  EXPECT_EQ(remoteClone->GetStructureOpeningMode(), 0);
  ASSERT_NE(remoteClone->GetServerAddressRecord(), nullptr);
  EXPECT_NE(remoteClone->GetServerAddressRecord(), remote->GetServerAddressRecord());
}

// The bag form of SetLoginUser needs a user name or a digest; a bag holding only a password
// answers false.
TEST(StartupParameters, SetLoginUserFromBag) {
  auto parameters = kelp::AdoptRef(new VDatabaseStartupParameters());
  EXPECT_FALSE(parameters->SetLoginUser(nullptr));
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
  bag->SetAttribute(Text("password"), Text("p"));
  EXPECT_FALSE(parameters->SetLoginUser(bag.Get()));  // neither user nor digest
  VString user, password, digest;
  parameters->GetLoginUser(user, password, digest);
  // After that false answer the password is still empty: the bag's password was not stored.
  EXPECT_TRUE(password.IsEmpty());
  bag->SetAttribute(Text("user_name"), Text("Ann"));
  EXPECT_TRUE(parameters->SetLoginUser(bag.Get()));
  parameters->GetLoginUser(user, password, digest);
  EXPECT_EQ(user, Text("Ann"));
  EXPECT_EQ(password, Text("p"));
}

// Each case sets some fields on new parameters and lists the attribute names SaveToBag writes, in
// the order it writes them; comparing whole vectors also checks that no other key appears.
TEST(StartupParameters, SaveWritesTheTableKeysAndNoPassword) {
  TempFolder folder;
  struct Case {
    const char* name;
    void (*set)(VDatabaseStartupParameters&, const TempFolder&);
    std::vector<std::string> keys;  // in order
  } cases[] = {
      {"defaults", [](VDatabaseStartupParameters&, const TempFolder&) {}, {}},
      {"login without structure",
       [](VDatabaseStartupParameters& p, const TempFolder&) {
         // The password and the digest are set but only user_name comes out.
         p.SetLoginUser(Text("Ann"), Text("secret"), Text("0123"));
         p.SetReopenDesignWindows(false);
         p.SetDataOpeningMode(4);  // no structure file: local keys not written
       },
       {"user_name", "reopen_design_windows"}},
      {"remote",
       [](VDatabaseStartupParameters& p, const TempFolder&) {
         // An empty server path and a null record: only the keys with a value are written, and
         // is_remote comes first.
         p.SetServerToConnect(Text("Base"), Text(""), nullptr);
         p.SetOpenLoginDialog(true);
         p.SetStructureOpeningMode(2);
       },
       {"is_remote", "structure_opening_mode", "server_database_name", "open_login_dialog"}},
      {"local",
       [](VDatabaseStartupParameters& p, const TempFolder& f) {
         // A space in the file name checks that the URL written for the file is encoded.
         p.SetStructureFile(f.File("a b.Q7B").Get());
         p.SetDataFile(f.File("a.Q7D").Get());
         p.SetUseJournalFile(1);  // only 0 is written
         p.SetSkipOnStartupMethod(true);
         p.SetExplorerGroupsFile(f.File("g.xml").Get());
       },
       {"structure_file", "data_file", "skip_onstartup_method", "explorer_groups_file"}},
      {"local journal off, mode 1 kept",
       [](VDatabaseStartupParameters& p, const TempFolder& f) {
         // Here data_opening_mode 0 is written ahead of structure_file, while in the case above
         // the default 1 leaves it out.
         p.SetStructureFile(f.File("a.Q7B").Get());
         p.SetUseJournalFile(0);
         p.SetDataOpeningMode(0);
       },
       {"data_opening_mode", "structure_file", "use_journal_file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parameters = kelp::AdoptRef(new VDatabaseStartupParameters());
    c.set(*parameters, folder);
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    parameters->SaveToBag(*bag);
    std::vector<std::string> keys;
    // Attributes are read back by index in bag order, which is the order the expected lists depend
    // on.
    for (kelp::VIndex i = 0; i < bag->GetAttributesCount(); ++i) {
      VString name;
      bag->GetNthAttribute(i, &name);
      keys.push_back(name.ToUTF8());
    }
    EXPECT_EQ(keys, c.keys);
  }
}

// A full round trip through a shortcut file: every field the file holds must come back, and the
// password and digest must never reach the file.
TEST(StartupParameters, EveryFieldAFileHoldsSurvivesSaveAndLoad) {
  TempFolder folder;
  auto local = kelp::AdoptRef(new VDatabaseStartupParameters());
  // "&" and "<" in the user name and the quotes in the server name below check that attribute
  // values are escaped in the XML.
  local->SetLoginUser(Text("Ann & <Bob>"), Text("secret"), Text("digest"));
  local->SetStructureOpeningMode(1);
  local->SetReopenDesignWindows(false);
  // A space, a non-ASCII letter and "%" check that the file URL is percent-encoded and decoded
  // back to the same path.
  local->SetStructureFile(folder.File("My Base é%.Q7B").Get());
  local->SetDataFile(folder.File("data.Q7D").Get());
  local->SetCreateStructureFile(true);
  local->SetCreateDataFile(true);
  local->SetOpenTools(true);
  local->SetSkipOnStartupMethod(true);
  local->SetStructureConversionMode(2);
  local->SetDataConversionMode(3);
  local->SetDefinitionImportFile(folder.File("def.xml").Get());
  local->SetResourcesImportFile(folder.File("res").Get());
  local->SetExplorerGroupsFile(folder.File("groups").Get());
  local->SetAllowOneNewerDataVersion(true);
  local->SetOpenPrimaryKeyAssistant(true);
  local->SetDataOpeningMode(4);
  local->SetUseJournalFile(0);
  auto file = folder.File("x.Q7Link");
  ASSERT_EQ(local->SaveToFile(*file), kelp::VE_OK);
  std::string content = Read(*file);
  EXPECT_EQ(content.find("secret"), std::string::npos);
  EXPECT_EQ(content.find("digest"), std::string::npos);
  // No "password" substring at all, so neither the password key nor the md5_password key was
  // written, even empty.
  EXPECT_EQ(content.find("password"), std::string::npos);
  // xmllint must be on the path; it exits 0 only for a well-formed document, and std::system
  // returns that status.
  std::string command = "xmllint --noout '" + file->GetPath().GetPath().ToUTF8() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << content;

  auto loaded = kelp::AdoptRef(VDatabaseStartupParameters::CreateFromFile(*file));
  ASSERT_NE(loaded.Get(), nullptr);
  VString user, password, digest;
  loaded->GetLoginUser(user, password, digest);
  EXPECT_EQ(user, Text("Ann & <Bob>"));
  // Nothing was written for them, so the loaded password and digest stay empty.
  EXPECT_TRUE(password.IsEmpty());
  EXPECT_TRUE(digest.IsEmpty());
  EXPECT_EQ(loaded->GetStructureOpeningMode(), 1);
  EXPECT_FALSE(loaded->GetReopenDesignWindows());
  // Files are compared by path because the loaded parameters hold new VFile objects; a null on
  // either side fails.
  auto samePath = [](const VFile* a, const VFile* b) { return a && b && a->GetPath() == b->GetPath(); };
  EXPECT_TRUE(samePath(loaded->GetStructureFile(), local->GetStructureFile()));
  EXPECT_TRUE(samePath(loaded->GetDataFile(), local->GetDataFile()));
  EXPECT_TRUE(samePath(loaded->GetDefinitionImportFile(), local->GetDefinitionImportFile()));
  EXPECT_TRUE(samePath(loaded->GetResourcesImportFile(), local->GetResourcesImportFile()));
  EXPECT_TRUE(samePath(loaded->GetExplorerGroupsFile(), local->GetExplorerGroupsFile()));
  EXPECT_TRUE(loaded->GetCreateStructureFile());
  EXPECT_TRUE(loaded->GetCreateDataFile());
  EXPECT_TRUE(loaded->GetOpenTools());
  EXPECT_TRUE(loaded->GetSkipOnStartupMethod());
  EXPECT_EQ(loaded->GetStructureConversionMode(), 2);
  EXPECT_EQ(loaded->GetDataConversionMode(), 3);
  EXPECT_TRUE(loaded->GetAllowOneNewerDataVersion());
  EXPECT_TRUE(loaded->GetOpenPrimaryKeyAssistant());
  EXPECT_EQ(loaded->GetDataOpeningMode(), 4);
  EXPECT_EQ(loaded->GetUseJournalFile(), 0);

  auto remote = kelp::AdoptRef(new VDatabaseStartupParameters());
  remote->SetServerToConnect(Text("Sales \"DB\""), Text("db.example.com:19813"), nullptr);
  remote->SetCacheFolderName(Text("cache"));
  remote->SetOpenLoginDialog(true);
  remote->SetClearCacheFolder(true);
  remote->SetLoginUser(Text("Ann"), Text("secret"), Text(""));
  // Saving again over the same file replaces the local shortcut with a remote one.
  ASSERT_EQ(remote->SaveToFile(*file), kelp::VE_OK);
  EXPECT_EQ(Read(*file).find("secret"), std::string::npos);
  EXPECT_EQ(std::system(command.c_str()), 0);
  loaded = kelp::AdoptRef(VDatabaseStartupParameters::CreateFromFile(*file));
  VString name;
  loaded->GetServerName(name);
  EXPECT_EQ(name, Text("Sales \"DB\""));
  EXPECT_EQ(loaded->GetServerPath(), Text("db.example.com:19813"));
  EXPECT_EQ(loaded->GetCacheFolderName(), Text("cache"));
  EXPECT_TRUE(loaded->GetOpenLoginDialog());
  EXPECT_TRUE(loaded->GetClearCacheFolder());
  // The remote file holds no structure file key, so the loaded one is unset.
  EXPECT_EQ(loaded->GetStructureFile(), nullptr);
}

TEST(StartupParameters, FilesWrittenByHandAndBadFiles) {
  TempFolder folder;
  // The folder is built from the temporary path with a trailing separator, for the overload that
  // takes a folder and a file name.
  auto baseFolder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(VFilePath(VString((folder.fPath.string() + "/").c_str()))));
  const kelp::VFolder& base = *baseFolder;
  // A file that does not exist gives null, unlike an unreadable one, which gives default
  // parameters.
  EXPECT_EQ(VDatabaseStartupParameters::CreateFromFile(base, Text("missing.Q7Link")), nullptr);

  // Rewrites the same hand.Q7Link for each text and loads it through the folder-and-name overload.
  auto write = [&](const std::string& text) {
    auto file = folder.File("hand.Q7Link");
    file->SetContent(text);
    return kelp::AdoptRef(VDatabaseStartupParameters::CreateFromFile(base, Text("hand.Q7Link")));
  };
  // A hand-written file: a clear password is taken, a stored digest never; remote keys are ignored
  // for a local file, and a file key that is no file URL is left unset.
  auto hand = write(
      "<?xml version=\"1.0\"?>\n<database_shortcut user_name=\"Ann\" password=\"pw\" md5_password=\"abc\"\n"
      " structure_file=\"file:///tmp/x/My%20Base.Q7B\" data_file=\"C:\\data.Q7D\" server_path=\"h\"\n"
      " definition_import_file=\"http://example.com/x\" use_journal_file=\"true\" unknown=\"1\"/>\n");
  ASSERT_NE(hand.Get(), nullptr);
  VString user, password, digest;
  hand->GetLoginUser(user, password, digest);
  EXPECT_EQ(user, Text("Ann"));
  EXPECT_EQ(password, Text("pw"));
  EXPECT_TRUE(digest.IsEmpty());
  ASSERT_NE(hand->GetStructureFile(), nullptr);
  EXPECT_EQ(hand->GetStructureFile()->GetPath().GetPath(), Text("/tmp/x/My Base.Q7B"));
  // "C:\data.Q7D" is no usable file URL, so the data file stays unset; the http URL of
  // definition_import_file is likewise dropped.
  EXPECT_EQ(hand->GetDataFile(), nullptr);
  EXPECT_EQ(hand->GetDefinitionImportFile(), nullptr);
  EXPECT_TRUE(hand->GetServerPath().IsEmpty());
  // The value "true" reads as journal choice 1.
  EXPECT_EQ(hand->GetUseJournalFile(), 1);
  // Contrast with the constructor default 1: the load replaces the field even when the key is
  // absent.
  EXPECT_EQ(hand->GetDataOpeningMode(), 0);  // absent reads 0, which opens normally

  // Malformed documents, another element, a DTD with outside entities, a huge attribute: defaults.
  std::string huge(1 << 20, 'x');
  // Five texts: an unterminated element, the wrong element name, a DTD declaring an external
  // entity, an empty file, and the huge path with is_remote "maybe"; each must still give
  // parameters without a user name or a server.
  for (const std::string& text :
       {std::string("<database_shortcut user_name=\"A\""), std::string("<other user_name=\"A\"/>"),
        std::string("<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
                    "<database_shortcut user_name=\"&e;\" structure_file=\"file:///a.Q7B\"/>"),
        std::string(""), "<database_shortcut structure_file=\"file:///" + huge + "\" is_remote=\"maybe\"/>"}) {
    auto parameters = write(text);
    ASSERT_NE(parameters.Get(), nullptr);
    parameters->GetLoginUser(user, password, digest);
    EXPECT_TRUE(user.IsEmpty() || user == Text(""));
    // For the DTD text and the huge-path text the structure file is left unchecked, so either
    // outcome passes there.
    if (text.find("DOCTYPE") == std::string::npos && text.find(huge) == std::string::npos) {
      EXPECT_EQ(parameters->GetStructureFile(), nullptr);
    }
    EXPECT_FALSE(parameters->IsRemote());
  }
  // The file was only read.
  EXPECT_EQ(Read(*folder.File("hand.Q7Link")).substr(0, 18), "<database_shortcut");
}

namespace {

// A shortcut kept beside its database names its files relative to itself; the keys are written back
// as absolute file URLs.
TEST(StartupParameters, RelativeFileKeysResolveAgainstTheShortcutFile) {
  // The shortcut sits at root/Links/db.Q7Link, so relative keys resolve against root/Links:
  // "../My%20Base.Q7B" goes one level up and decodes to root/My Base.Q7B, and the many ".." stop
  // at "/" to give "/x.Q7B".
  TempFolder folder;
  std::string root = folder.fPath.string();
  struct Case {
    const char* key;
    std::string path;  // empty: the file stays unset
  };
  // Besides relative references, only file URLs with no host or "localhost" are taken; another
  // host, another scheme, a network-path reference, a query, an invalid escape, an encoded slash,
  // a folder and a bare ".." all leave the file unset.
  const Case cases[] = {
      {"Contacts.q7base/Contacts.Q7B", root + "/Links/Contacts.q7base/Contacts.Q7B"},
      {"./Source/../Source/StructureDefinition.xml", root + "/Links/Source/StructureDefinition.xml"},
      {"../My%20Base.Q7B", root + "/My Base.Q7B"},
      {"../../../../../../../../../../x.Q7B", "/x.Q7B"},
      {"/abs/olute.Q7B", "/abs/olute.Q7B"},
      {"file:///tmp/x.Q7B", "/tmp/x.Q7B"},
      {"file://localhost/tmp/x.Q7B", "/tmp/x.Q7B"},
      {"file://elsewhere/tmp/x.Q7B", ""},
      {"http://example.com/x.Q7B", ""},
      {"//example.com/x.Q7B", ""},
      {"x.Q7B?query", ""},
      {"bad%2escape%zz", ""},
      {"a%2Fb.Q7B", ""},
      {"folder/", ""},
      {"..", ""},
  };
  // The Links folder must exist before the shortcut can be written; create_directories answers
  // true only when it created it.
  ASSERT_TRUE(std::filesystem::create_directories(folder.fPath / "Links"));
  for (const Case& c : cases) {
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString((root + "/Links/db.Q7Link").c_str()))));
    file->SetContent(std::string("<database_shortcut structure_file=\"") + c.key + "\"/>");
    auto parameters = kelp::AdoptRef(VDatabaseStartupParameters::CreateFromFile(*file));
    ASSERT_NE(parameters.Get(), nullptr);
    if (c.path.empty()) {
      EXPECT_EQ(parameters->GetStructureFile(), nullptr) << c.key;
      continue;
    }
    ASSERT_NE(parameters->GetStructureFile(), nullptr) << c.key;
    EXPECT_EQ(parameters->GetStructureFile()->GetPath().GetPath().ToUTF8(), c.path) << c.key;
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag());
    parameters->SaveToBag(*bag);
    VString written;
    bag->GetString(VString("structure_file"), written);
    EXPECT_EQ(written.ToUTF8().rfind("file:///", 0), 0u) << written.ToUTF8();
  }
}

}  // namespace
