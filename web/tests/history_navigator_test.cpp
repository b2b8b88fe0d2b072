/*
 * Checks how a history of alarm messages and camera pictures is walked by the creation times of
 * the files on disk. Each test that needs files fills a scratch installation root, builds a
 * navigator on it and compares links, which are query texts made of time stamps, a camera and a
 * picture number. Stamps and query parsing are tested first without files, then the validation
 * against stored messages, the steps between messages and at last those between pictures. Where a
 * span is open-ended, the process-wide clock is replaced so that its end is known.
 */
#include "web/history_navigator.h"

#include "platform/clock.h"
#include "platform/shared_file.h"
#include "web/tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using namespace kov;
using namespace kov::web;
using namespace std::chrono;
using platform::SystemTime;

namespace {

// The calendar parts are taken as UTC and added up without a check, so a caller must pass a real
// date.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms)
{
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

const SystemTime kMessageTime = at(2007, 3, 14, 15, 30, 0, 250);
// The same moment as kMessageTime, written as year, month, day, hour, minute, second and three
// digits of milliseconds; the two must be changed together.
const std::string kMessageStamp = "20070314153000250";

// An installation root with message and picture files at chosen times.
class HistoryFolder {
public:
    const std::string& root() const { return m_folder.path(); }

    std::string add_message(const std::string& name, SystemTime time, const std::string& text = "KOVRA Alarm\r\n")
    {
        // The message folder is made with the first message, so a test that adds none also covers
        // a missing folder.
        return add_file("PostBox/Messages/" + name, time, text);
    }
    std::string add_picture(int camera, const std::string& name, SystemTime time)
    {
        return add_file("Alarm/Cam" + std::to_string(camera) + "/JPG/" + name, time, "\xff\xd8\xff\xd9");
    }
    std::string add_file(const std::string& relative, SystemTime time, const std::string& bytes)
    {
        std::filesystem::path path = std::filesystem::path(root()) / relative;
        std::filesystem::create_directories(path.parent_path());
        // The file has to be written and closed before its time is set: the time can only be put
        // on a file that exists.
        std::ofstream(path, std::ios::binary) << bytes;
        // Sub-millisecond parts are cut off by every reader.
        EXPECT_TRUE(platform::set_file_creation_time(path.string(), time + microseconds(700)).ok());
        return path.string();
    }

private:
    ScratchFolder m_folder;
};

// Replaces the clock of the whole process for one scope. The destructor takes it out again before
// m_clock is destroyed, so no later code reads a clock that is gone.
class FixedClock {
public:
    explicit FixedClock(SystemTime now)
        : m_clock(now)
    {
        platform::set_clock_for_testing(&m_clock);
    }
    ~FixedClock() { platform::set_clock_for_testing(nullptr); }

private:
    platform::FakeClock m_clock;
};

} // namespace

TEST(HistoryNavigatorStamps, StampsAreSeventeenUtcDigitsAndOnlyRealCalendarTimesParse)
{
    // The 999 microseconds are cut off and not rounded up, so the stamp still ends in 250.
    EXPECT_EQ(HistoryNavigator::FormatStamp(kMessageTime + microseconds(999)), kMessageStamp);
    EXPECT_EQ(HistoryNavigator::ParseStamp(kMessageStamp), kMessageTime);
    EXPECT_EQ(HistoryNavigator::FormatStamp(history_lower_bound()), "20000101000000000");
    EXPECT_EQ(HistoryNavigator::FormatStamp(history_upper_bound()), "20991231235959999");
    // In order: month 13, hour 24, the 30th of February, 16 digits, 18 digits, a letter at the
    // end, minute 60, an empty text and a punctuated date.
    for (const char* bad : { "20071314153000250", "20070314243000250", "20070230120000000", "2007031415300025",
             "200703141530002500", "2007031415300025x", "20070314156000250", "", "2007-03-14 15:30" })
        EXPECT_FALSE(HistoryNavigator::ParseStamp(bad)) << bad;
}

TEST(HistoryNavigatorQueries, TheSmallKeysTheirDefaultsAndTheGifAddress)
{
    struct Case {
        const char* query;
        int si, fs;
        std::optional<std::string> gif;
    };
    // A missing key gives 1, and so does "si=22", which is not read as its first digit. The
    // picture address needs a camera up to 31 and eight digits, and is built from the parsed
    // number, so "c=03" leads to Cam3. Other keys, before or after, do not disturb it.
    const Case cases[] = {
        { "", 1, 1, std::nullopt },
        { "fs=4&si=2", 2, 4, std::nullopt },
        { "si=0&fs=0", 0, 0, std::nullopt },
        { "si=22", 1, 1, std::nullopt },
        { "b=20070314153000250&c=3&p=00000012&fs=1", 1, 1, "/Cam3/JPG/00000012.gif" },
        { "c=3&p=00000012&x=../../Data", 1, 1, "/Cam3/JPG/00000012.gif" },
        { "c=03&p=00000012", 1, 1, "/Cam3/JPG/00000012.gif" },
        { "c=3&p=0000001", 1, 1, std::nullopt },
        { "c=32&p=00000012", 1, 1, std::nullopt },
        { "p=00000012&c=3", 1, 1, std::nullopt }, // "c=" must be followed by "&"
        { "abc=3&p=00000012", 1, 1, std::nullopt }, // keys begin the query or follow an "&"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryNavigator::GetSi(c.query), c.si) << c.query;
        EXPECT_EQ(HistoryNavigator::GetFs(c.query), c.fs) << c.query;
        EXPECT_EQ(HistoryNavigator::GifAddress(c.query), c.gif) << c.query;
    }
    // A begin that is missing gives the upper bound, the same as a missing end, so callers cannot
    // tell from the value alone that the key was absent.
    EXPECT_EQ(HistoryNavigator::GetBegin("fs=1"), history_upper_bound());
    EXPECT_EQ(HistoryNavigator::GetEnd("b=" + kMessageStamp), history_upper_bound());
    EXPECT_EQ(HistoryNavigator::GetBegin("b=" + kMessageStamp + "&fs=2"), kMessageTime);
    // The end is read for itself; a begin that does not parse does not stop it.
    EXPECT_EQ(HistoryNavigator::GetEnd("b=1&e=" + kMessageStamp), kMessageTime);
}

TEST(HistoryNavigatorQueries, AmpersandsBeforeTheHistoryKeysAreEscapedOnce)
{
    struct Case {
        const char* text;
        const char* escaped;
    };
    // An ampersand is escaped when the next character is b, e, c or p, with or without an equals
    // sign. In "&amp;b" the next character is an a, so text that is already escaped stays as it
    // is. In a run of ampersands just the last one stands before the key.
    const Case cases[] = {
        { "?b=1&e=2&c=3&p=4", "?b=1&amp;e=2&amp;c=3&amp;p=4" },
        { "&b&b&&e", "&amp;b&amp;b&&amp;e" },
        { "&amp;b", "&amp;b" },
        { "&fs=1&si=2&x", "&fs=1&si=2&x" },
        { "&", "&" },
        { "&&&p", "&&&amp;p" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(HistoryNavigator::EscapeAmpersands(c.text), c.escaped) << c.text;
}

TEST(HistoryNavigatorValidation, QueriesAreCheckedKeyByKeyAgainstTheMessagesOnDisk)
{
    HistoryFolder folder;
    folder.add_message("aaaaaaaa.msg", kMessageTime);
    folder.add_message("bbbbbbbb.msg", at(2007, 3, 14, 16, 0, 0, 0));
    HistoryNavigator navigator(folder.root());
    struct Case {
        std::string query;
        bool history;
        bool picture;
    };
    // The stamp of the first message, so that the cases built on it fail or pass by what follows.
    const std::string b = "b=" + kMessageStamp;
    // Begin and end must each match a stored message to the millisecond: 251 instead of 250 fails.
    // A camera after a begin needs its picture, and the digits must stop at the end or at an "&",
    // so "/../" after them fails while an unknown key is passed over. A picture query also needs
    // the begin, which is why "c=3&p=00000012" is valid history but no picture. Values of fs above
    // 4 or si above 2 are refused, as are stamps outside the history's bounds.
    const Case cases[] = {
        { "", true, false },
        { b, true, false },
        { "b=20070314153000251", false, false },
        { b + "&e=20070314160000000", true, false },
        { b + "&e=20070314160000001", false, false },
        { "c=3&p=00000012", true, false },
        { b + "&c=3&p=00000012", true, true },
        { b + "&c=3&p=00000012&fs=1", true, true },
        { b + "&c=3&p=00000012&x=../", true, true },
        { b + "&c=3&p=00000012/../../x", false, false },
        { b + "&c=31&p=00000012", true, true },
        { b + "&c=32&p=00000012", false, false },
        { b + "&c=3", false, false },
        { b + "&c=3&p=0000012", false, false },
        { b + "&c=3&p=000000123", false, false },
        { b + "&c=123&p=00000012", false, false },
        { b + "&c=a&p=00000012", false, false },
        { b + "&p=00000012", true, false },
        { "e=" + kMessageStamp + "&c=3&p=00000012", true, false },
        { "fs=5", false, false },
        { "si=3", false, false },
        { "fs=4&si=2", true, false },
        { "fs=10", false, false },
        { "b=19991231235959999", false, false },
        { "b=21000101000000000", false, false },
        { "b=20071314153000250", false, false },
        { "b=20070314243000250", false, false },
        { "b=2007031415300025", false, false },
        { "b=200703141530002500", false, false },
        { "b=2007031415300025a", false, false },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(navigator.IsValidHistoryQuery(c.query), c.history) << c.query;
        EXPECT_EQ(navigator.IsValidPictureQuery(c.query), c.picture) << c.query;
    }
}

TEST(HistoryNavigatorMessages, WithoutMessagesThereIsNoTimeAndAnEmptyLink)
{
    HistoryFolder folder;
    HistoryNavigator navigator(folder.root());
    EXPECT_FALSE(navigator.NextMessageTime(history_lower_bound()));
    EXPECT_FALSE(navigator.PreviousMessageTime(history_upper_bound()));
    // No message at this time and none after it leaves neither a begin nor an end to name, so the
    // link is empty and not a bare "?".
    EXPECT_EQ(navigator.MessageLink(kMessageTime), "");
    EXPECT_EQ(navigator.MessageFileAt(kMessageTime), "");
    EXPECT_FALSE(navigator.IsValidHistoryQuery("b=" + kMessageStamp));
}

TEST(HistoryNavigatorMessages, NextAndPreviousMessagesByTheMillisecondWithinTheBounds)
{
    HistoryFolder folder;
    const SystemTime first = at(2000, 1, 1, 0, 0, 0, 0); // the lower bound itself: never a previous message
    const SystemTime second = at(2000, 1, 1, 0, 0, 0, 1);
    // One millisecond below the upper bound, the latest time that can still be a next message.
    const SystemTime last = at(2099, 12, 31, 23, 59, 59, 998);
    folder.add_message("m1.msg", first);
    folder.add_message("m2.msg", second);
    folder.add_message("m3.msg", kMessageTime);
    folder.add_message("m4.msg", last);
    folder.add_message("m5.msg", history_upper_bound()); // the upper bound itself: never a next message
    folder.add_file("PostBox/Messages/note.txt", at(2010, 1, 1, 0, 0, 0, 0), "not a message");
    folder.add_file("PostBox/Messages/.kovtmp-abc.msg", at(2010, 1, 1, 0, 0, 0, 0), "being written");
    HistoryNavigator navigator(folder.root());

    // The search is strictly later, and strictly earlier for the previous one: a message is not
    // its own neighbour, but a start one millisecond away finds it.
    EXPECT_EQ(navigator.NextMessageTime(second), kMessageStamp);
    EXPECT_EQ(navigator.NextMessageTime(kMessageTime - milliseconds(1)), kMessageStamp);
    EXPECT_EQ(navigator.NextMessageTime(kMessageTime), "20991231235959998");
    // The message on the upper bound is later than this one and still not returned.
    EXPECT_FALSE(navigator.NextMessageTime(last));
    EXPECT_EQ(navigator.PreviousMessageTime(kMessageTime + milliseconds(1)), kMessageStamp);
    EXPECT_EQ(navigator.PreviousMessageTime(kMessageTime), "20000101000000001");
    EXPECT_FALSE(navigator.PreviousMessageTime(second));
    // The two files dated 2010 would come first if they counted; one lacks the message extension
    // and the other has the name of a file still being written.
    EXPECT_EQ(navigator.NextMessageTime(at(2009, 1, 1, 0, 0, 0, 0)), "20991231235959998");

    // The file's time is 700 microseconds later than the one asked for, so the comparison has to
    // be by whole milliseconds.
    EXPECT_TRUE(navigator.MessageExists(kMessageTime));
    EXPECT_FALSE(navigator.MessageExists(kMessageTime + milliseconds(1)));
    EXPECT_EQ(std::filesystem::path(navigator.MessageFileAt(kMessageTime)).filename(), "m3.msg");
}

TEST(HistoryNavigatorMessages, TheMessageTextIsReadUpToItsBound)
{
    HistoryFolder folder;
    const std::string text = "KOVRA Alarm 15:30:00 UTC March 14 2007 Door\r\n";
    std::string path = folder.add_message("short.msg", kMessageTime, text);
    std::string long_path = folder.add_message("long.msg", kMessageTime, std::string(5000, 'x'));
    EXPECT_EQ(HistoryNavigator::ReadMessage(path), text);
    // Only the first 2048 of the 5000 bytes are returned; a longer message is cut, not refused.
    EXPECT_EQ(HistoryNavigator::ReadMessage(long_path), std::string(2048, 'x'));
    // A missing file gives the same empty text as one that cannot be opened, so the caller has no
    // error to handle.
    EXPECT_EQ(HistoryNavigator::ReadMessage(folder.root() + "/PostBox/Messages/none.msg"), "");
    // A message held by a writer is not waited for beyond a moment.
    auto writer = platform::SharedFile::open(path, platform::FileAccess::Write, platform::FileShare::None,
        platform::FileDisposition::OpenExisting);
    ASSERT_TRUE(writer.ok());
    EXPECT_EQ(HistoryNavigator::ReadMessage(path), "");
}

TEST(HistoryNavigatorMessages, TheMessageLinkNamesTheNextMessageAndTheFirstPictureOfItsSpan)
{
    HistoryFolder folder;
    const SystemTime next = at(2007, 3, 14, 16, 0, 0, 0);
    const SystemTime now = at(2007, 3, 20, 0, 0, 0, 0);
    // Without a next message the span ends now; the clock is therefore set six days after the
    // message, behind the first pictures added below.
    FixedClock clock(now);
    folder.add_message("a.msg", kMessageTime);
    // Built once while files are added later: the links below change with each new file, so the
    // navigator has to look at the disk again and not keep an earlier listing.
    HistoryNavigator navigator(folder.root());

    // A message at the given time becomes "b". With no later message and no picture, nothing
    // follows it.
    EXPECT_EQ(navigator.MessageLink(kMessageTime), "?b=" + kMessageStamp);
    // No message lies at this time, so there is no "b", and the next message is named as the end.
    EXPECT_EQ(navigator.MessageLink(at(2007, 1, 1, 0, 0, 0, 0)), "?e=" + kMessageStamp);

    folder.add_picture(5, "00000001.jpg", kMessageTime - milliseconds(1)); // before the span
    folder.add_picture(5, "00000002.jpg", at(2007, 3, 14, 17, 0, 0, 0));   // after the next message
    // The span is still open up to now, so the picture of 17:00 belongs to it, while the one a
    // millisecond before the message does not.
    EXPECT_EQ(navigator.MessageLink(kMessageTime), "?b=" + kMessageStamp + "&c=5&p=00000002");

    folder.add_message("b.msg", next);
    // The new message at 16:00 closes the span, and the picture of 17:00 drops out of this link.
    EXPECT_EQ(navigator.MessageLink(kMessageTime), "?b=" + kMessageStamp + "&e=20070314160000000");
    folder.add_picture(7, "00000003.jpg", kMessageTime); // at the message: within the span
    EXPECT_EQ(navigator.MessageLink(kMessageTime), "?b=" + kMessageStamp + "&e=20070314160000000&c=7&p=00000003");

    // The last message's span ends now: a picture stamped later is not part of it.
    folder.add_picture(9, "00000004.jpg", now + seconds(1));
    // The picture of 17:00 is now found in the span of the second message.
    EXPECT_EQ(navigator.MessageLink(next), "?b=20070314160000000&c=5&p=00000002");
}

TEST(HistoryNavigatorPictures, StepsFromPictureToPictureAcrossCamerasWithinTheSpan)
{
    HistoryFolder folder;
    folder.add_message("a.msg", kMessageTime);
    folder.add_message("b.msg", at(2007, 3, 14, 16, 0, 0, 0));
    // Shared by pictures of cameras 3 and 1, to test how two with equal times are ordered.
    const SystemTime same = kMessageTime + seconds(5);
    folder.add_picture(3, "00000012.jpg", kMessageTime + seconds(2));
    folder.add_picture(3, "00000013.jpg", same);
    folder.add_picture(1, "00000040.jpg", same);
    folder.add_picture(10, "00000001.jpg", kMessageTime + seconds(1));
    folder.add_picture(2, "00000099.jpg", at(2007, 3, 14, 16, 0, 0, 0)); // at the end: outside
    folder.add_picture(2, "00000098.jpg", kMessageTime - milliseconds(1)); // before the begin: outside
    folder.add_picture(4, "picture.jpg", kMessageTime + seconds(3));      // not a picture of the history
    folder.add_picture(4, "00000005.JPG", kMessageTime + seconds(4));
    HistoryNavigator navigator(folder.root());

    const std::string span = "b=" + kMessageStamp + "&e=20070314160000000";
    // By time the order is camera 10 after one second, camera 3 after two, camera 4 after four,
    // then cameras 1 and 3 together after five. The file named picture.jpg after three seconds is
    // passed over, as its name is not eight digits.
    EXPECT_EQ(navigator.FirstPictureFrom(kMessageTime, at(2007, 3, 14, 16, 0, 0, 0)), "&c=10&p=00000001");
    // The begin belongs to the span: pictures taken exactly at it are found, and camera 1 wins
    // between the two.
    EXPECT_EQ(navigator.FirstPictureFrom(same, at(2007, 3, 14, 16, 0, 0, 0)), "&c=1&p=00000040");
    // The picture of camera 2 lies exactly at the end and is not found, so the end does not belong
    // to the span.
    EXPECT_FALSE(navigator.FirstPictureFrom(kMessageTime + seconds(6), at(2007, 3, 14, 16, 0, 0, 0)));

    struct Case {
        std::string query;
        std::optional<std::string> next, previous;
    };
    // Each step goes to a strictly later or earlier time, so from camera 1 there is no next one
    // although camera 3 has a picture in the same millisecond. A current picture that is missing
    // or malformed gives no link in either direction.
    const Case cases[] = {
        { span + "&c=10&p=00000001", "&c=3&p=00000012", std::nullopt },
        { span + "&c=3&p=00000012&fs=1", "&c=4&p=00000005", "&c=10&p=00000001" },
        { span + "&c=4&p=00000005&si=0&fs=2", "&c=1&p=00000040", "&c=3&p=00000012" },
        // Two pictures in one millisecond: camera 1 is the first, camera 3 the last.
        { span + "&c=1&p=00000040", std::nullopt, "&c=4&p=00000005" },
        { span + "&c=99&p=00000040", std::nullopt, std::nullopt },
        { span + "&c=3&p=00000077", std::nullopt, std::nullopt },
        { span + "&c=3&p=0000001", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(navigator.NextPictureLink(c.query), c.next) << c.query;
        EXPECT_EQ(navigator.PreviousPictureLink(c.query), c.previous) << c.query;
    }
    EXPECT_EQ(navigator.PictureTime("3", "00000012"), kMessageTime + seconds(2));
    // A leading zero is accepted here, and the number leads to the same folder as "3".
    EXPECT_EQ(navigator.PictureTime("03", "00000012"), kMessageTime + seconds(2));
    // Camera and picture must be plain digits; text with path steps gets no time instead of being
    // joined to a path.
    EXPECT_FALSE(navigator.PictureTime("3", "../../PostBox/Messages/a"));
    EXPECT_FALSE(navigator.PictureTime("3/../4", "00000005"));
    // The address is made from the query text alone: no gif file exists in this folder.
    EXPECT_EQ(HistoryNavigator::GifAddress(span + "&c=3&p=00000012&fs=1"), "/Cam3/JPG/00000012.gif");
}

TEST(HistoryNavigatorPictures, SamePictureTimeMakesCameraOneFirstAndCameraThreeLast)
{
    HistoryFolder folder;
    const SystemTime same = kMessageTime + seconds(1);
    // Camera 3 is added before camera 1, so the expected order cannot come from the order in which
    // the files were made.
    folder.add_picture(3, "00000003.jpg", same);
    folder.add_picture(1, "00000001.jpg", same);
    folder.add_picture(2, "00000020.jpg", same + seconds(1));
    HistoryNavigator navigator(folder.root());
    // Searching forward, the first of two equal times is kept; the backward search below ends on
    // the other one.
    EXPECT_EQ(navigator.FirstPictureFrom(kMessageTime, same + seconds(10)), "&c=1&p=00000001");
    // The latest before the picture of camera 2: among the two of one millisecond, the last found.
    EXPECT_EQ(navigator.PreviousPictureLink("b=" + kMessageStamp + "&c=2&p=00000020"), "&c=3&p=00000003");
}

TEST(HistoryNavigatorPictures, WithoutAnEndTheNextPictureIsSoughtUpToNow)
{
    HistoryFolder folder;
    // The end of the open span: the second picture lies an hour before it, the third one
    // millisecond after it.
    FixedClock clock(at(2007, 3, 15, 0, 0, 0, 0));
    folder.add_picture(0, "00000001.jpg", kMessageTime);
    folder.add_picture(0, "00000002.jpg", at(2007, 3, 14, 23, 0, 0, 0));
    folder.add_picture(0, "00000003.jpg", at(2007, 3, 15, 0, 0, 0, 1));
    HistoryNavigator navigator(folder.root());
    // No message is stored here, so stepping between pictures does not depend on the begin naming
    // an existing message. Camera 0 is a valid camera and not a sign of a missing value.
    EXPECT_EQ(navigator.NextPictureLink("b=" + kMessageStamp + "&c=0&p=00000001"), "&c=0&p=00000002");
    // The third picture exists but is later than now, so there is no next one.
    EXPECT_FALSE(navigator.NextPictureLink("b=" + kMessageStamp + "&c=0&p=00000002"));
}
