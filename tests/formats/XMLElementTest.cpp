/*
 * Builds small XMLElement trees by hand, with no parser or writer, and checks lookup, text and
 * copying. Names match byte for byte, a failed lookup throws, and a repeated child name yields the
 * first child while a repeated attribute keeps the last value.
 */
#include "formats/XMLElement.h"

#include <gtest/gtest.h>

#include <string>

#include "support/TextTestSupport.h"

namespace {

using TestSupport::Str;

TEST(XMLElement, AttributeLookupIsExact) {
  XMLElement e(U8("e"), {});
  e.SetAttribute(U8("Name"), U8("1"));
  EXPECT_TRUE(e.HasAttribute(U8("Name")));
  EXPECT_TRUE(e.HasAttribute("Name"));
  EXPECT_EQ(Str(e.GetAttribute("Name")), "1");
  for (const char* variant : {"name", "NAME", "Name ", "Nam", ""}) {
    EXPECT_FALSE(e.HasAttribute(variant)) << variant;
    try {
      e.GetAttribute(variant);
      // Reached only if GetAttribute returned, which would mean that a near miss had matched.
      ADD_FAILURE() << variant;
    } catch (const NoSuchAttribute& x) {
      EXPECT_STREQ(x.what(), "NoSuchAttribute");
    }
  }
}

TEST(XMLElement, SetAttributeTwiceKeepsOneWithTheSecondValue) {
  XMLElement e;
  e.SetAttribute(U8("k"), U8("first"));
  e.SetAttribute(U8("k"), U8("second"));
  EXPECT_EQ(e.attributes.size(), 1u);
  EXPECT_EQ(Str(e.GetAttribute(U8("k"))), "second");
}

TEST(XMLElement, FirstChildOfANameWins) {
  XMLElement root(U8("r"), {});
  XMLElement c(U8("c"), {});
  // The returned reference is to the child stored in the root, not to c. The text therefore lands
  // in the tree, and c can be added again still empty.
  root.AddChildElement(c).AppendCharacters(U8("first"));
  root.AddChildElement(XMLElement(U8("d"), {}));
  root.AddChildElement(c).AppendCharacters(U8("second"));
  EXPECT_TRUE(root.HasChildren());
  EXPECT_TRUE(root.HasChildElement(U8("c")));
  EXPECT_EQ(Str(root.GetChildElement(U8("c")).GetValue()), "first");
  EXPECT_FALSE(root.HasChildElement(U8("C")));
  EXPECT_THROW(root.GetChildElement(U8("C")), NoSuchChildElement);
  EXPECT_FALSE(c.HasChildren());
}

TEST(XMLElement, ValueConcatenatesAndCopiesAreDeep) {
  XMLElement e(U8("e"), {});
  EXPECT_TRUE(e.GetValue().IsEmpty());
  e.AppendCharacters(U8("a"));
  e.AppendCharacters(U8(""));
  e.AppendCharacters(U8(" b"));
  EXPECT_EQ(Str(e.GetValue()), "a b");
  e.AddChildElement(XMLElement(U8("c"), {})).AppendCharacters(U8("x"));

  XMLElement copy(e);
  // Appending to the child of the copy must leave the child of e at "x"; shared children would
  // show "xy" in both.
  copy.children[0].AppendCharacters(U8("y"));
  copy.SetName(U8("f"));
  EXPECT_EQ(Str(e.children[0].GetValue()), "x");
  EXPECT_EQ(Str(copy.children[0].GetValue()), "xy");
  EXPECT_EQ(Str(e.name.Ref()), "e");
}

} // namespace
