/*
 * Tests the stamp's text against fixed times, and its drawing by looking at the pixels of a plain
 * grey frame. The drawing tests need both sides of the border: pixels inside the stamp may change,
 * those outside must keep their grey.
 */
#include "camera/time_stamp.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace kov;
using kov::platform::Frame;

namespace {

using namespace std::chrono;

// Friday 20 May 2011, 09:30:05 UTC.
const platform::SystemTime kTime = sys_days(year(2011) / 5 / 20) + hours(9) + minutes(30) + seconds(5);

// The value 128 is neither the background's 0 nor above the 200 counted as bright, so an untouched
// pixel cannot pass for part of the stamp.
Frame grey(int width, int height)
{
    Frame frame = Frame::black(width, height);
    std::fill(frame.pixels.begin(), frame.pixels.end(), uint8_t(128));
    return frame;
}

} // namespace

TEST(TimeStampText, NamesTheCameraDayMonthTimeAndYearInUtcOrLocalTime)
{
    ::setenv("TZ", "XYZ-2", 1); // two hours east of UTC, no summer time
    ::tzset();
    EXPECT_EQ(time_stamp_text("Garage", kTime, TimeBase::Utc), " Garage Fri May 20 09:30:05 UTC 2011 ");
    EXPECT_EQ(time_stamp_text("Garage", kTime, TimeBase::Local), " Garage Fri May 20 11:30:05 2011 ");
    // An empty name leaves two spaces, one from each side of it. Fifteen hours after 09:30:05 is
    // 00:30:05 on Saturday the 21st, so the day name and date must move together.
    EXPECT_EQ(time_stamp_text("", kTime + hours(15), TimeBase::Utc), "  Sat May 21 00:30:05 UTC 2011 ");
}

TEST(TimeStampDrawer, DrawsWhiteOnBlackIntoTheTopFifteenLinesOfTheFirst352ColumnsOnly)
{
    struct Case {
        int width, height;
    };
    // Wide and tall, narrower than the stamp, lower than the stamp.
    const Case cases[] = { { 400, 100 }, { 120, 60 }, { 352, 10 }, { 1, 1 } };
    TimeStampDrawer drawer;
    ASSERT_TRUE(drawer.load()) << "DejaVu Sans Mono is installed with the build's packages";
    // Sixty letters pass column 352 even at six pixels each (360), so the right edge is tested as
    // well.
    const std::string text(60, 'W');
    for (const auto& c : cases) {
        Frame frame = grey(c.width, c.height);
        drawer.draw(frame, text);
        int dark = 0, bright = 0;
        for (int y = 0; y < c.height; ++y) {
            // Rows are stored bottom-up, so the top lines have the highest indexes: 85 to 99 at
            // height 100. At height 10 the limit is -5 and every row belongs to the stamp.
            const bool stamp_row = y >= c.height - kTimeStampHeight;
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* pixel = frame.row(y) + x * 3;
                const bool inside = stamp_row && x < kTimeStampWidth;
                if (!inside) {
                    ASSERT_EQ(pixel[0], 128) << c.width << "x" << c.height << " at " << x << "," << y;
                    continue;
                }
                EXPECT_TRUE(pixel[0] == pixel[1] && pixel[1] == pixel[2]);
                dark += pixel[0] == 0;
                bright += pixel[0] > 200;
            }
        }
        // Smaller frames may hold too little of a letter to show both colours; for them only the
        // limits and the equal channels are checked.
        if (c.width >= 100 && c.height >= 15) {
            EXPECT_GT(dark, 0) << c.width << "x" << c.height;
            EXPECT_GT(bright, 0) << c.width << "x" << c.height;
        }
    }
}

TEST(TimeStampDrawer, WithoutTheFontSaysWhyAndDrawsNothing)
{
    TimeStampDrawer drawer("/nonexistent/DejaVuSansMono.ttf");
    auto loaded = drawer.load();
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().message.find("/nonexistent/DejaVuSansMono.ttf"), std::string::npos);
    EXPECT_NE(loaded.error().message.find("without the time stamp"), std::string::npos);
    Frame frame = grey(352, 288);
    const Frame before = frame;
    // Drawing after a failed load must be harmless and leave the whole frame as it was.
    drawer.draw(frame, " Garage ");
    EXPECT_EQ(frame.pixels, before.pixels);
}
