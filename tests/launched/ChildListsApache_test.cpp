// What a caller sends through the launched server is kept or refused, in both forms (JSON and
// SOAP): the parameters of an item's first revision are stored with it, an update of a
// revision that leaves its parameters out keeps them (one that sends the list empty clears
// them), a release whose update names no parameters keeps them, a release date sent by an
// update is refused, another state or creation stamp is replaced by the stored one, and a
// member left out is stored empty.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::FirstGUID;
using test_support::MethodResult;
using test_support::Records;
using test_support::RunCommand;
using test_support::Succeeded;
using test_support::TempDir;
using test_support::THttpAnswer;

using namespace test_support::shipped;
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";

std::string SoapCall(const std::string& AOperation, const std::string& AParameters) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Header><APIVersion>1.0</APIVersion></soap:Header><soap:Body><q:" +
         AOperation + " xmlns:q=\"urn:quarn:services\">" + AParameters + "<SessionHandle>local</SessionHandle></q:" +
         AOperation + "></soap:Body></soap:Envelope>";
}

// The text of the first element of that name in an XML text.
std::string ElementText(const std::string& AXML, const std::string& AName) {
  const size_t open = AXML.find("<" + AName + ">");
  if (open == std::string::npos) return {};
  const size_t begin = open + AName.size() + 2;
  return AXML.substr(begin, AXML.find("</" + AName + ">", begin) - begin);
}

class ChildListsApacheTest : public test_support::TLaunchedServerTest {
 protected:
  void RequireParts() override {
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
  }

  // A new item with its first revision carrying the parameter "Part No." = AValue, as a
  // client adds it in JSON; the revision's GUID.
  static std::string AddItemWithParameter(const std::string& AHRID, const std::string& AValue) {
    std::unique_ptr<TJSONObject> folder = Answer(Server().Json(
        "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"" + AHRID + " folder\",\"FolderTypeGUID\":\"" +
                              std::string(cGenericFolderType) + "\"}]}"));
    EXPECT_TRUE(Succeeded(*folder)) << JSON::Stringify(*folder);
    std::unique_ptr<TJSONObject> item = Answer(Server().Json(
        "AddZEN_Items", "{\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderGUID\":\"" + FirstGUID(*folder) +
                            "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                            cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                            "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],"
                            "\"RevisionParameters\":[{\"HRID\":\"Part No.\",\"ParameterValue\":\"" +
                            AValue + "\"}]}]}]}"));
    EXPECT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
    std::unique_ptr<TJSONObject> read = Answer(
        Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"HRID = '" + AHRID + "-1'\"}"));
    return Records(*read).Count() == 1 ? Field(Records(*read), 0, "GUID") : std::string();
  }

  // The revision's stored parameter values, as the JSON read with its children answers them.
  static std::vector<std::string> ParameterValues(const std::string& ARevision, std::string* AState = nullptr) {
    std::unique_ptr<TJSONObject> read = Answer(Server().Json(
        "GetZEN_ItemRevisions",
        "{\"Filter\":\"GUID = '" + ARevision + "'\",\"Options\":[\"IncludeAllChildObjects=true\"]}"));
    std::vector<std::string> values;
    if (Records(*read).Count() != 1) {
      ADD_FAILURE() << JSON::Stringify(*read);
      return values;
    }
    const TJSONObject& revision = Records(*read).Child(0)->AsObject();
    if (AState) *AState = JSONObjectToString(revision, "LifeCycleStateGUID");
    const TJSONValue* parameters = revision.Field("RevisionParameters");
    if (!parameters || parameters->Kind() != TJSONKind::jsList) return values;
    for (int i = 0; i < parameters->AsList().Count(); ++i)
      values.push_back(JSONObjectToString(parameters->AsList().Child(i)->AsObject(), "ParameterValue"));
    return values;
  }
};

TEST_F(ChildListsApacheTest, TheFirstRevisionsParametersAreStoredAndUpdatesLeavingThemOutKeepThem) {
  const std::string revision = AddItemWithParameter("VALVE", "PN-7");
  ASSERT_FALSE(revision.empty());
  EXPECT_EQ(ParameterValues(revision), std::vector<std::string>{"PN-7"});

  // An update of the description alone, in JSON and in SOAP: the parameter stays.
  std::unique_ptr<TJSONObject> json = Answer(Server().Json(
      "UpdateZEN_ItemRevisions", "{\"Records\":[{\"GUID\":\"" + revision + "\",\"Description\":\"by JSON\"}]}"));
  EXPECT_TRUE(Succeeded(*json)) << JSON::Stringify(*json);
  EXPECT_EQ(ParameterValues(revision), std::vector<std::string>{"PN-7"});
  const THttpAnswer soap = Server().Soap(SoapCall(
      "UpdateZEN_ItemRevisions",
      "<Records><item><GUID>" + revision + "</GUID><Description>by SOAP</Description></item></Records>"));
  EXPECT_EQ(ElementText(soap.Body, "Success"), "true") << soap.Body;
  EXPECT_EQ(ParameterValues(revision), std::vector<std::string>{"PN-7"});

  // The list sent empty clears them, in either form.
  const THttpAnswer cleared = Server().Soap(SoapCall(
      "UpdateZEN_ItemRevisions",
      "<Records><item><GUID>" + revision + "</GUID><RevisionParameters/></item></Records>"));
  EXPECT_EQ(ElementText(cleared.Body, "Success"), "true") << cleared.Body;
  EXPECT_TRUE(ParameterValues(revision).empty());
  const std::string other = AddItemWithParameter("GATE", "PN-8");
  ASSERT_FALSE(other.empty());
  std::unique_ptr<TJSONObject> emptied = Answer(Server().Json(
      "UpdateZEN_ItemRevisions", "{\"Records\":[{\"GUID\":\"" + other + "\",\"RevisionParameters\":[]}]}"));
  EXPECT_TRUE(Succeeded(*emptied)) << JSON::Stringify(*emptied);
  EXPECT_TRUE(ParameterValues(other).empty());
}

TEST_F(ChildListsApacheTest, AReleaseDateSentByAnUpdateIsRefusedInBothForms) {
  const std::string revision = AddItemWithParameter("PLUG", "PN-9");
  ASSERT_FALSE(revision.empty());
  std::unique_ptr<TJSONObject> json = Answer(Server().Json(
      "UpdateZEN_ItemRevisions",
      "{\"Records\":[{\"GUID\":\"" + revision + "\",\"ReleaseDate\":\"2026-01-02T03:04:05.000\"}]}"));
  EXPECT_FALSE(Succeeded(*json));
  EXPECT_NE(JSON::Stringify(*json).find("ReleaseDate of "), std::string::npos) << JSON::Stringify(*json);
  EXPECT_NE(JSON::Stringify(*json).find(" cannot be changed."), std::string::npos) << JSON::Stringify(*json);
  const THttpAnswer soap = Server().Soap(SoapCall(
      "UpdateZEN_ItemRevisions", "<Records><item><GUID>" + revision +
                                     "</GUID><ReleaseDate>2026-01-02T03:04:05</ReleaseDate></item></Records>"));
  EXPECT_EQ(ElementText(soap.Body, "Success"), "false") << soap.Body;
  EXPECT_NE(soap.Body.find("ReleaseDate of "), std::string::npos) << soap.Body;
  std::unique_ptr<TJSONObject> read =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision + "'\"}"));
  ASSERT_EQ(Records(*read).Count(), 1);
  EXPECT_EQ(Field(Records(*read), 0, "ReleaseDate"), "") << JSON::Stringify(*read);
}

// An update of a revision in its initial state that sends another state, creator or creation
// time keeps the stored ones and writes the rest, in both forms.
TEST_F(ChildListsApacheTest, AnUpdateSendingAnotherStateOrCreationStampKeepsTheStoredOnes) {
  const std::string revision = AddItemWithParameter("CLAMP", "PN-11");
  ASSERT_FALSE(revision.empty());
  const auto stored = [&](const char* AName) {
    std::unique_ptr<TJSONObject> read =
        Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision + "'\"}"));
    EXPECT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
    return Records(*read).Count() == 1 ? Field(Records(*read), 0, AName) : std::string();
  };
  const std::string state = stored("LifeCycleStateGUID"), creator = stored("CreatedByGUID"),
                    createdAt = stored("CreatedAt");
  ASSERT_FALSE(state.empty() || createdAt.empty());
  ASSERT_NE(state, cReleasedState);
  const std::string someone = "50AE0000-0000-4000-8000-000000000001";
  std::unique_ptr<TJSONObject> json = Answer(Server().Json(
      "UpdateZEN_ItemRevisions", "{\"Records\":[{\"GUID\":\"" + revision + "\",\"Description\":\"by JSON\","
                                 "\"LifeCycleStateGUID\":\"" + std::string(cReleasedState) + "\",\"CreatedByGUID\":\"" +
                                     someone + "\",\"CreatedAt\":\"2001-01-01T00:00:00.000Z\"}]}"));
  EXPECT_TRUE(Succeeded(*json)) << JSON::Stringify(*json);
  EXPECT_EQ(stored("Description"), "by JSON");
  const THttpAnswer soap = Server().Soap(SoapCall(
      "UpdateZEN_ItemRevisions", "<Records><item><GUID>" + revision +
                                     "</GUID><Description>by SOAP</Description><LifeCycleStateGUID>" + cReleasedState +
                                     "</LifeCycleStateGUID><CreatedByGUID>" + someone +
                                     "</CreatedByGUID><CreatedAt>2001-01-01T00:00:00</CreatedAt></item></Records>"));
  EXPECT_EQ(ElementText(soap.Body, "Success"), "true") << soap.Body;
  EXPECT_EQ(stored("Description"), "by SOAP");
  EXPECT_EQ(stored("LifeCycleStateGUID"), state);
  EXPECT_EQ(stored("CreatedByGUID"), creator);
  EXPECT_EQ(stored("CreatedAt"), createdAt);
  EXPECT_EQ(stored("ReleaseDate"), "");
}

// An update stores every member of the object as sent: a member left out is stored empty (a
// sub-folder updated with its GUID, HRID and type only has no parent then, and stands at the
// top), while a nested list left out keeps the stored children.
TEST_F(ChildListsApacheTest, AnUpdateStoresAMemberLeftOutEmptyAndKeepsAListLeftOut) {
  std::unique_ptr<TJSONObject> top = Answer(Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Top of the tree\",\"FolderTypeGUID\":\"" +
                            std::string(cGenericFolderType) + "\"}]}"));
  ASSERT_TRUE(Succeeded(*top)) << JSON::Stringify(*top);
  std::unique_ptr<TJSONObject> sub = Answer(Server().Json(
      "AddZEN_Folders", "{\"Records\":[{\"HRID\":\"Sub\",\"Description\":\"below the top\",\"ParentFolderGUID\":\"" +
                            FirstGUID(*top) + "\",\"FolderTypeGUID\":\"" + cGenericFolderType +
                            "\",\"FolderParameters\":[{\"HRID\":\"Site\",\"DefaultValue\":\"North\"}]}]}"));
  ASSERT_TRUE(Succeeded(*sub)) << JSON::Stringify(*sub);
  const std::string folder = FirstGUID(*sub);
  std::unique_ptr<TJSONObject> updated = Answer(Server().Json(
      "UpdateZEN_Folders", "{\"Records\":[{\"GUID\":\"" + folder + "\",\"HRID\":\"Sub\",\"FolderTypeGUID\":\"" +
                               cGenericFolderType + "\"}]}"));
  EXPECT_TRUE(Succeeded(*updated)) << JSON::Stringify(*updated);
  std::unique_ptr<TJSONObject> read = Answer(Server().Json(
      "GetZEN_Folders",
      "{\"Filter\":\"GUID = '" + folder + "'\",\"Options\":[\"IncludeFolderParameters=true\"]}"));
  ASSERT_EQ(Records(*read).Count(), 1) << JSON::Stringify(*read);
  EXPECT_EQ(Field(Records(*read), 0, "ParentFolderGUID"), "") << JSON::Stringify(*read);
  EXPECT_EQ(Field(Records(*read), 0, "Description"), "") << JSON::Stringify(*read);
  const TJSONValue* parameters = Records(*read).Child(0)->AsObject().Field("FolderParameters");
  ASSERT_TRUE(parameters && parameters->Kind() == TJSONKind::jsList) << JSON::Stringify(*read);
  ASSERT_EQ(parameters->AsList().Count(), 1) << JSON::Stringify(*read);
  EXPECT_EQ(JSONObjectToString(parameters->AsList().Child(0)->AsObject(), "DefaultValue"), "North");
}

// The release of the README: its update names the revision and the released state only.
TEST_F(ChildListsApacheTest, AReleaseWhoseUpdateNamesNoParametersKeepsThem) {
  const std::string revision = AddItemWithParameter("PUMP", "PN-1");
  ASSERT_FALSE(revision.empty());
  TempDir dir;
  const std::string release =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + revision +
      "</ItemRevisionGUID><SessionHandle>local</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
      revision + "</GUID><LifeCycleStateGUID>" + cReleasedState +
      "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
  const THttpAnswer released = test_support::RequestLoopback(
      Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
      ClientZip(dir, {{"Release.xml", release}, {"Files/Docs/pump.txt", "pump text\n"}}));
  EXPECT_EQ(released.Body, "OK");
  std::string state;
  EXPECT_EQ(ParameterValues(revision, &state), std::vector<std::string>{"PN-1"});
  EXPECT_EQ(state, cReleasedState);
}


// What a write cannot store is refused in both forms, naming the member, and nothing changes:
// an item update that sends a revision, an item whose first revision carries state changes, a
// SOAP list marked nil (which read as a list sent empty cleared every child), and release
// dates sent that the zero date's reading dropped (a millisecond after it, the year 1).
TEST_F(ChildListsApacheTest, WhatAWriteCannotStoreIsRefusedNamingTheMember) {
  const std::string revision = AddItemWithParameter("VALVE2", "PN-2");
  ASSERT_FALSE(revision.empty());
  std::unique_ptr<TJSONObject> read =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision + "'\"}"));
  ASSERT_EQ(Records(*read).Count(), 1);
  const std::string item = Field(Records(*read), 0, "ItemGUID");
  std::unique_ptr<TJSONObject> itemRead = Answer(Server().Json("GetZEN_Items", "{\"Filter\":\"GUID = '" + item + "'\"}"));
  ASSERT_EQ(Records(*itemRead).Count(), 1);
  const std::string folder = Field(Records(*itemRead), 0, "FolderGUID");
  const std::string refusedRevisions = "Revisions of Item cannot be written by an update.";
  struct TJsonCase {
    std::string Method, Body, Message;
  } const jsonCases[] = {
      {"UpdateZEN_Items",
       "{\"Records\":[{\"GUID\":\"" + item + "\",\"Revisions\":[{\"GUID\":\"" + revision +
           "\",\"Description\":\"through the item\"}]}]}",
       refusedRevisions},
      {"AddZEN_Items",
       "{\"Records\":[{\"HRID\":\"VALVE3\",\"FolderGUID\":\"" + folder +
           "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
           "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
           "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"StateChanges\":[{\"HRID\":\"x\"}]}]}]}",
       "StateChanges of Item Revision cannot be written by an add."},
      {"UpdateZEN_ItemRevisions",
       "{\"Records\":[{\"GUID\":\"" + revision + "\",\"ReleaseDate\":\"1899-12-30T00:00:00.001\"}]}",
       "ReleaseDate of Item Revision cannot be changed."},
      {"UpdateZEN_ItemRevisions", "{\"Records\":[{\"GUID\":\"" + revision + "\",\"ReleaseDate\":\"0001-01-01T00:00:00\"}]}",
       "ReleaseDate of Item Revision cannot be changed."},
  };
  for (const TJsonCase& c : jsonCases) {
    std::unique_ptr<TJSONObject> answer = Answer(Server().Json(c.Method, c.Body));
    EXPECT_FALSE(Succeeded(*answer)) << c.Method << " " << JSON::Stringify(*answer);
    EXPECT_NE(JSON::Stringify(*answer).find(c.Message), std::string::npos) << JSON::Stringify(*answer);
  }
  const std::string soapCases[][3] = {
      {"UpdateZEN_Items",
       "<Records><item><GUID>" + item + "</GUID><Revisions><item><GUID>" + revision +
           "</GUID><Description>through the item</Description></item></Revisions></item></Records>",
       refusedRevisions},
      {"UpdateZEN_ItemRevisions",
       "<Records><item><GUID>" + revision +
           "</GUID><RevisionParameters xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:nil=\"true\"/>"
           "</item></Records>",
       "RevisionParameters is not a list"},
      {"UpdateZEN_ItemRevisions",
       "<Records><item><GUID>" + revision + "</GUID><ReleaseDate>0001-01-01T00:00:00</ReleaseDate></item></Records>",
       "ReleaseDate of "},
  };
  for (const auto& c : soapCases) {
    const THttpAnswer soap = Server().Soap(SoapCall(c[0], c[1]));
    EXPECT_NE(ElementText(soap.Body, "Success"), "true") << soap.Body;
    EXPECT_NE(soap.Body.find(c[2]), std::string::npos) << soap.Body;
  }
  // Nothing changed: the parameter, the description, no release date, no item VALVE3.
  EXPECT_EQ(ParameterValues(revision), std::vector<std::string>{"PN-2"});
  std::unique_ptr<TJSONObject> after =
      Answer(Server().Json("GetZEN_ItemRevisions", "{\"Filter\":\"GUID = '" + revision + "'\"}"));
  ASSERT_EQ(Records(*after).Count(), 1);
  EXPECT_NE(Field(Records(*after), 0, "Description"), "through the item");
  EXPECT_EQ(Field(Records(*after), 0, "ReleaseDate"), "");
  std::unique_ptr<TJSONObject> items = Answer(Server().Json("GetZEN_Items", "{\"Filter\":\"HRID = 'VALVE3'\"}"));
  EXPECT_EQ(Records(*items).Count(), 0);
}

}  // namespace
}  // namespace quarn
