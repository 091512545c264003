// Readers that come after the locations were built get their places as the first ones did.
#include "presence/location_map.h"

#include <gtest/gtest.h>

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

}  // namespace
