/*
 * Pins the XML form of the settings reply in both directions, using the ToXML and FromXML helpers.
 * A new reply is written to see which members appear, fixed XML is read to check values and tag
 * order, and a written reply is read back into a second record. The last test looks the class up
 * by its type name.
 */
#include "services/SettingsService.h"

#include <gtest/gtest.h>

#include "tests/support/SerialForms.h"

namespace quarn {
namespace {

using test_support::FromXML;
using test_support::ToXML;

TEST(SettingsResponse, NewReplyCarriesSuccessAndEmptyTagsOnly) {
  TSettingsResponse reply;
  const std::string xml = ToXML(reply, "SettingsResponse");
  EXPECT_NE(xml.find("<Success>false</Success>"), std::string::npos) << xml;
  // The reply makes its Tags object on construction, so an empty element is written even with no
  // tag added.
  EXPECT_NE(xml.find("<Tags />"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("ErrorMessage"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("InstanceId"), std::string::npos) << xml;
}

TEST(SettingsResponse, ReadsTagsInDocumentOrder) {
  TSettingsResponse reply;
  FromXML(reply,
          "<SettingsResponse><ErrorMessage>none</ErrorMessage><Success>true</Success><InstanceId>I-1</InstanceId>"
          "<Tags><Tag><Name>a</Name><Value>1</Value></Tag><Tag><Name>b</Name><Value>2</Value></Tag>"
          "<Tag><Name>c</Name><Value>3</Value></Tag></Tags></SettingsResponse>");
  EXPECT_TRUE(reply.Success);
  EXPECT_EQ(reply.InstanceId, "I-1");
  EXPECT_EQ(reply.ErrorMessage, "none");
  // Stops here on a short list, so that the loop does not index past its end.
  ASSERT_EQ(reply.Tags->Tag.Count(), 3);
  const char* names[] = {"a", "b", "c"};
  const char* values[] = {"1", "2", "3"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reply.Tags->Tag[i]->Name, names[i]);
    EXPECT_EQ(reply.Tags->Tag[i]->Value, values[i]);
  }
}

TEST(SettingsResponse, TagsWriteOneTagElementEach) {
  TSettingsResponse reply;
  for (const char* name : {"x", "y"}) {
    auto tag = std::make_unique<TTag>();
    tag->Name = name;
    tag->Value = std::string(name) + "-value";
    // Add takes a plain pointer; release keeps the unique_ptr from freeing the tag at the end of
    // this pass.
    reply.Tags->Tag.Add(tag.release());
  }
  const std::string xml = ToXML(reply, "SettingsResponse");
  EXPECT_EQ(xml.find("<item"), std::string::npos) << xml;
  const size_t x = xml.find("<Name>x</Name>");
  const size_t y = xml.find("<Name>y</Name>");
  ASSERT_NE(x, std::string::npos) << xml;
  ASSERT_NE(y, std::string::npos) << xml;
  EXPECT_LT(x, y);
  TSettingsResponse back;
  FromXML(back, xml);
  ASSERT_EQ(back.Tags->Tag.Count(), 2);
  EXPECT_EQ(back.Tags->Tag[1]->Value, "y-value");
}

TEST(SettingsResponse, TypeNameMakesTheReply) {
  RegisterSettingsServiceTypes();
  EXPECT_EQ(FindRegisteredSerializable("SettingsResponse", nullptr), TSettingsResponse::StaticClassInfo());
}

}  // namespace
}  // namespace quarn
