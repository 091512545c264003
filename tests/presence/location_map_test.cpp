// Readers that come after the locations were built get their places as the first ones did, and
// the locations named for them before they came.
#include "presence/location_map.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(LocationMapTest, AReaderAddedLaterHasPlacesOfItsOwn) {
    LocationMap map;
    std::string why;
    ASSERT_TRUE(map.build({"dock-1"}, {{"door", {{"dock-1", 1}}}}, why)) << why;
    EXPECT_EQ(map.readers(), 1u);
    const std::size_t placesBefore = map.size();
    map.addReader("late");
    map.addReader("other");
    EXPECT_EQ(map.readers(), 3u);
    EXPECT_EQ(map.name(map.locate(0, 1)), "door");
    EXPECT_EQ(map.name(map.locate(1, 1)), "late/1");
    EXPECT_EQ(map.name(map.locate(2, 8)), "other/8");
    EXPECT_EQ(map.name(map.locate(2, 0)), "other/0");
    EXPECT_NE(map.locate(1, 3), map.locate(2, 3));
    EXPECT_EQ(map.size(), placesBefore + 2 * 9);
}

TEST(LocationMapTest, LocationsNamingReadersYetToComeApplyWhenTheyCome) {
    LocationMap map;
    std::string why;
    const std::vector<NamedLocation> locations = {{"door", {{"dock-1", 1}, {"SIM-7", 2}}},
                                                  {"shelf", {{"SIM-7", 1}}}};
    // Refused unless readers may come.
    EXPECT_FALSE(map.build({"dock-1"}, locations, why));
    EXPECT_NE(why.find("no reader is named 'SIM-7'"), std::string::npos) << why;
    ASSERT_TRUE(map.build({"dock-1"}, locations, why, true)) << why;
    map.addReader("other");
    map.addReader("SIM-7");
    EXPECT_EQ(map.name(map.locate(0, 1)), "door");
    EXPECT_EQ(map.name(map.locate(1, 1)), "other/1");
    EXPECT_EQ(map.locate(2, 2), map.locate(0, 1));
    EXPECT_EQ(map.name(map.locate(2, 1)), "shelf");
    EXPECT_EQ(map.name(map.locate(2, 3)), "SIM-7/3");

    // The same antenna of a reader yet to come named twice for one place is that place, as
    // for a known reader.
    ASSERT_TRUE(
        map.build({"dock-1"},
                  {{"door", {{"dock-1", 1}, {"late", 1}}}, {"door", {{"late", 1}, {"dock-1", 1}}}},
                  why, true))
        << why;
    map.addReader("late");
    EXPECT_EQ(map.name(map.locate(1, 1)), "door");
    EXPECT_EQ(map.locate(1, 1), map.locate(0, 1));

    // One antenna of a reader yet to come in two places is refused as for a known one.
    EXPECT_FALSE(map.build({}, {{"a", {{"late", 1}}}, {"b", {{"late", 1}}}}, why, true));
    EXPECT_NE(why.find("late/1 is already in a"), std::string::npos) << why;
}

// Every place has a name of its own: a reader that comes after its places were known by name
// (restored from a state) takes those places rather than making others of the same names.
TEST(LocationMapTest, AReaderThatComesLaterTakesThePlacesAlreadyKnownByItsNames) {
    LocationMap map;
    std::string why;
    ASSERT_TRUE(map.build({"dock-1"}, {}, why, true)) << why;
    const std::uint32_t known = map.intern("late/3");
    const std::size_t placesBefore = map.size();
    map.addReader("late");
    EXPECT_EQ(map.locate(1, 3), known);
    EXPECT_EQ(map.name(map.locate(1, 4)), "late/4");
    EXPECT_EQ(map.size(), placesBefore + 8);
    std::set<std::string> names;
    for (std::uint32_t i = 0; i < map.size(); ++i) names.insert(map.name(i));
    EXPECT_EQ(names.size(), map.size());
}

}  // namespace
