/*
 * Checks the functions that turn Windows-style names into Linux paths and act on them: joining,
 * wildcard matching, listing, resolving without regard to case, creating folders, finding and
 * moving. Joining and matching are tested on strings alone, mostly from tables. The other tests
 * work on a real disk in a test machine's folders. The listing and resolving tables lay out their
 * files in SetUp, so each row starts from the same set.
 */
#include "platform/file_names.h"
#include "platform/paths.h"
#include "platform/shared_file.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov::platform;

namespace {

bool path_exists(const std::string& path)
{
    struct stat st;
    // lstat also counts a link whose target is gone as existing, where stat would not.
    return ::lstat(path.c_str(), &st) == 0;
}

void make_test_file(const std::string& path, const std::string& content = "")
{
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the next call looks at the file.
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> names_of(const std::vector<FolderEntry>& entries)
{
    std::vector<std::string> names;
    for (auto& entry : entries)
        names.push_back(entry.name);
    return names;
}

} // namespace

struct JoinCase {
    const char* base;
    const char* relative;
    const char* expected; // nullptr: refused
};

// gtest uses this to show the row in its messages. Printing expected as well would not work for
// refused rows, where it is null.
void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.base << " + " << c.relative; }

class JoinPath : public ::testing::TestWithParam<JoinCase> { };

TEST_P(JoinPath, BuildsLinuxPathsOnlyBelowAnAbsoluteBase)
{
    auto c = GetParam();
    auto joined = join_path(c.base, c.relative);
    // The return below keeps a null expected from reaching the string comparison at the end.
    if (!c.expected) {
        ASSERT_FALSE(joined.ok()) << *joined;
        EXPECT_EQ(joined.error().code, ErrorCode::InvalidArgument);
        return;
    }
    ASSERT_TRUE(joined.ok()) << joined.error().message;
    EXPECT_EQ(*joined, c.expected);
}

// The base must be absolute once backslashes count as slashes: \opt\kovra passes, C:\KOVRA and .
// do not. A leading slash in the relative part does not start again at the root, so /etc/passwd
// lands at /opt/kovra/etc/passwd. Doubled separators, single dots and a trailing separator vanish.
INSTANTIATE_TEST_SUITE_P(Table, JoinPath,
    ::testing::Values(
        JoinCase { "/opt/kovra", "\\Data\\Error.log", "/opt/kovra/Data/Error.log" },
        JoinCase { "/opt/kovra/", "\\Data\\Error.log", "/opt/kovra/Data/Error.log" },
        JoinCase { "/opt/kovra", "Data\\\\Error.log", "/opt/kovra/Data/Error.log" },
        JoinCase { "/opt/kovra", "Data/Error.log", "/opt/kovra/Data/Error.log" },
        JoinCase { "/opt/kovra", "\\PostBox\\Messages\\", "/opt/kovra/PostBox/Messages" },
        JoinCase { "/opt/kovra", ".\\Data\\.\\Last5.log", "/opt/kovra/Data/Last5.log" },
        JoinCase { "/opt/kovra", "KOVRA Server\\PicDB.idm", "/opt/kovra/KOVRA Server/PicDB.idm" },
        JoinCase { "/opt//kovra", "", "/opt/kovra" },
        JoinCase { "/", "\\Data", "/Data" },
        JoinCase { "\\opt\\kovra", "Data", "/opt/kovra/Data" },
        JoinCase { "/opt/kovra", "/etc/passwd", "/opt/kovra/etc/passwd" },
        JoinCase { "", "\\Data\\Error.log", nullptr },
        JoinCase { "", "", nullptr },
        JoinCase { "opt/kovra", "Data", nullptr },
        JoinCase { "C:\\KOVRA", "\\Data\\Error.log", nullptr },
        JoinCase { ".", "Data", nullptr }));

TEST(JoinPath, JoinsSeveralPartsWithTheSharedNames)
{
    auto path = join_path("/opt/kovra", { kAlarmFolder, "Cam3", kPicturesFolder, kFtpFolder });
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, "/opt/kovra/Alarm/Cam3/JPG/Ftp");
    // One part may hold several levels: kPostBoxMessagesFolder alone gives PostBox/Messages.
    EXPECT_EQ(*join_path("/opt/kovra", { kPostBoxMessagesFolder, "x.msg" }), "/opt/kovra/PostBox/Messages/x.msg");
    EXPECT_EQ(module_file_name(kConnectionModule), "kovcom.so");
}

struct PatternCase {
    const char* pattern;
    const char* name;
    bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* out) { *out << c.pattern << " on " << c.name; }

class Pattern : public ::testing::TestWithParam<PatternCase> { };

TEST_P(Pattern, MatchesLikeWindowsWithoutRegardToCase)
{
    auto c = GetParam();
    EXPECT_EQ(matches_pattern(c.name, c.pattern), c.matches) << c.pattern << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Pattern,
    ::testing::Values(
        PatternCase { "*", "a", true },
        PatternCase { "*", "a.b.c", true },
        PatternCase { "*.*", "noext", true },
        PatternCase { "*.*", "a.b", true },
        PatternCase { "?", "a", true },
        PatternCase { "?", "ab", false },
        PatternCase { "??", "ab", true },
        PatternCase { "??", "a", false },
        PatternCase { "a?c", "abc", true },
        PatternCase { "a?c", "ac", false },
        PatternCase { "*.", "README", true },
        PatternCase { "*.", "a.txt", false },
        PatternCase { "*.", "a.", false },
        PatternCase { "abc.", "ABC", true },
        PatternCase { "*.jpg", "x.JPG", true },
        PatternCase { "*.JPG", "00000001.jpg", true },
        PatternCase { "*.jpg", "x.jpeg", false },
        PatternCase { "*.jpg", "x.jpg.tmp", false },
        PatternCase { "~*.ipr", "~cam_00000001.IPR", true },
        PatternCase { "~*.ipr", "cam.ipr", false },
        PatternCase { "History.log", "history.LOG", true },
        PatternCase { "History.log", "History.log2", false },
        PatternCase { "a.*", "a", true },
        PatternCase { "a.*", "ab", false },
        PatternCase { "x*.*", "xyz", true },
        PatternCase { "*a*b", "xaxb", true },
        PatternCase { "*a*b", "xaxbx", false }));

class PathsOnDisk : public kov::testing::MachineTest {
protected:
    std::string root() { return machine().install_root(); }
    // Plain concatenation in exact spelling, so expected paths do not depend on the join_path
    // under test.
    std::string at(const std::string& relative) { return root() + "/" + relative; }
};

struct ListCase {
    const char* pattern;
    ListKind kind;
    std::vector<std::string> expected;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.pattern << " kind " << int(c.kind); }

class FolderListing : public PathsOnDisk, public ::testing::WithParamInterface<ListCase> {
protected:
    void SetUp() override
    {
        PathsOnDisk::SetUp();
        folder = at("list");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // README and noext2 have no dot and serve the *. rows, three names differ only in case,
        // and the .kovtmp- files must not show up in a listing.
        for (auto name : { "Alpha.jpg", "beta.JPG", "Gamma.txt", "README", "noext2", "_under", "zeta.jpg", "a", "ab",
                 "abc", "Same.msg", "SAME.msg", "same.msg", ".profile", ".kovtmp-123.msg", ".kovtmp-a" })
            make_test_file(folder + "/" + name);
        ASSERT_EQ(::mkdir((folder + "/Cam1").c_str(), 0755), 0);
    }
    std::string folder;
};

TEST_P(FolderListing, ListsMatchesInUpperCasedNameOrder)
{
    auto c = GetParam();
    auto entries = list_folder(folder, c.pattern, c.kind);
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    EXPECT_EQ(names_of(*entries), c.expected) << "pattern " << c.pattern;
}

using Names = std::vector<std::string>;
// The order is that of upper-cased names, where _ follows Z in ASCII (0x5F after 0x5A), so _under
// comes last, and README stands after noext2 instead of before a. Names that are equal in upper
// case follow byte order: SAME.msg, Same.msg, same.msg. The pattern .kovtmp-* gives an empty list,
// not an error.
INSTANTIATE_TEST_SUITE_P(Table, FolderListing,
    ::testing::Values(
        ListCase { "*", ListKind::FilesAndFolders,
            Names { ".profile", "a", "ab", "abc", "Alpha.jpg", "beta.JPG", "Cam1", "Gamma.txt", "noext2", "README",
                "SAME.msg", "Same.msg", "same.msg", "zeta.jpg", "_under" } },
        ListCase { "*.*", ListKind::FilesOnly,
            Names { ".profile", "a", "ab", "abc", "Alpha.jpg", "beta.JPG", "Gamma.txt", "noext2", "README", "SAME.msg",
                "Same.msg", "same.msg", "zeta.jpg", "_under" } },
        ListCase { "*", ListKind::FoldersOnly, Names { "Cam1" } },
        ListCase { "*.jpg", ListKind::FilesAndFolders, Names { "Alpha.jpg", "beta.JPG", "zeta.jpg" } },
        ListCase { "?", ListKind::FilesAndFolders, Names { "a" } },
        ListCase { "??", ListKind::FilesAndFolders, Names { "ab" } },
        ListCase { "???", ListKind::FilesAndFolders, Names { "abc" } },
        ListCase { "*.", ListKind::FilesAndFolders, Names { "a", "ab", "abc", "Cam1", "noext2", "README", "_under" } },
        ListCase { "*.", ListKind::FilesOnly, Names { "a", "ab", "abc", "noext2", "README", "_under" } },
        ListCase { "same.MSG", ListKind::FilesAndFolders, Names { "SAME.msg", "Same.msg", "same.msg" } },
        ListCase { "*.msg", ListKind::FilesAndFolders, Names { "SAME.msg", "Same.msg", "same.msg" } },
        ListCase { ".kovtmp-*", ListKind::FilesAndFolders, Names {} },
        ListCase { "CAM?", ListKind::FoldersOnly, Names { "Cam1" } },
        ListCase { "*e*", ListKind::FilesOnly,
            Names { ".profile", "beta.JPG", "noext2", "README", "SAME.msg", "Same.msg", "same.msg", "zeta.jpg",
                "_under" } }));

TEST_F(PathsOnDisk, ListingRefusesBadPatternsAndMissingFolders)
{
    EXPECT_EQ(list_folder(at("missing"), "*").error().code, ErrorCode::NotFound);
    EXPECT_EQ(list_folder(root(), "").error().code, ErrorCode::InvalidArgument);
    // A pattern applies to the entries of one folder, so a separator of either kind is refused;
    // find_entries is the function that takes a path with a pattern at its end.
    EXPECT_EQ(list_folder(root(), "BIN/*").error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(list_folder(root(), "BIN\\*").error().code, ErrorCode::InvalidArgument);
}

TEST_F(PathsOnDisk, EntriesCarrySizeAndCreationTime)
{
    make_test_file(at("History.log"), "12345");
    // The extra 250 milliseconds would be lost if times were kept in whole seconds, and the
    // comparison below would fail.
    auto stamp = SystemTime(std::chrono::seconds(1100000000)) + std::chrono::milliseconds(250);
    ASSERT_TRUE(set_file_creation_time(at("History.log"), stamp).ok());

    auto entries = list_folder(root(), "history.LOG");
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_FALSE((*entries)[0].is_folder);
    EXPECT_EQ((*entries)[0].size, 5u);
    // The time given to set_file_creation_time comes back as modified, so both work on the same
    // stored time.
    EXPECT_EQ((*entries)[0].modified, stamp);
}

struct ResolveCase {
    const char* relative;
    const char* expected; // below the root
};

void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.relative; }

class ResolvePath : public PathsOnDisk, public ::testing::WithParamInterface<ResolveCase> {
protected:
    void SetUp() override
    {
        PathsOnDisk::SetUp();
        // Data and data exist side by side, which lets the rows show which one is taken for an
        // exact and for an inexact spelling.
        for (auto folder : { "Data", "data", "KOVRA Server" })
            ASSERT_EQ(::mkdir(at(folder).c_str(), 0755), 0);
        make_test_file(at("Data/Error.log"));
        make_test_file(at("data/x"));
        make_test_file(at("KOVRA Server/DBHistory.log"));
        make_test_file(at(".kovtmp-a"));
    }
};

TEST_P(ResolvePath, TakesTheSpellingOfExistingNames)
{
    auto c = GetParam();
    auto resolved = resolve_path(root(), c.relative);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(*resolved, at(c.expected));
}

// An exact spelling wins, so data\x stays in data. DATA and dAtA fit both folders only by ignoring
// case, and Data is taken; dAtA\X thus becomes Data/X although x lies in data. Parts that do not
// exist keep the caller's spelling, as in data\Missing\New.txt. The existing .kovtmp-a is not
// offered as a match for .KOVTMP-A.
INSTANTIATE_TEST_SUITE_P(Table, ResolvePath,
    ::testing::Values(
        ResolveCase { "\\Data\\Error.log", "Data/Error.log" },
        ResolveCase { "data\\x", "data/x" },
        ResolveCase { "DATA\\error.LOG", "Data/Error.log" },
        ResolveCase { "dAtA\\X", "Data/X" },
        ResolveCase { "KOVRA server\\dbhistory.log", "KOVRA Server/DBHistory.log" },
        ResolveCase { "bin\\NewProgram", "BIN/NewProgram" },
        ResolveCase { "data\\Missing\\New.txt", "data/Missing/New.txt" },
        ResolveCase { "Nope\\Deeper", "Nope/Deeper" },
        ResolveCase { ".KOVTMP-A", ".KOVTMP-A" }));

TEST_F(PathsOnDisk, CreatesMissingFoldersInTheSpellingThatExists)
{
    // With Alarm already there, the call for alarm has to go into it and not make a second folder
    // beside it.
    ASSERT_EQ(::mkdir(at("Alarm").c_str(), 0755), 0);
    auto created = create_folders(root(), "alarm\\Cam1\\JPG\\Temp");
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(*created, at("Alarm/Cam1/JPG/Temp"));
    EXPECT_TRUE(path_exists(at("Alarm/Cam1/JPG/Temp")));

    // Asking again in another spelling is no error and adds nothing: the listing below still holds
    // Cam1 alone.
    auto again = create_folders(root(), "ALARM\\cam1\\jpg\\temp");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, at("Alarm/Cam1/JPG/Temp"));
    EXPECT_EQ(names_of(*list_folder(at("Alarm"), "*")), std::vector<std::string> { "Cam1" });

    // A file standing where a folder is needed ends the call with AlreadyExists.
    make_test_file(at("Alarm/Cam2"));
    EXPECT_EQ(create_folders(root(), "Alarm\\Cam2\\JPG").error().code, ErrorCode::AlreadyExists);
}

TEST_F(PathsOnDisk, NothingIsCreatedBelowAnEmptyOrRelativeRoot)
{
    EXPECT_EQ(create_folders("", "Data").error().code, ErrorCode::InvalidArgument);
    EXPECT_EQ(create_folders("kovra-relative-root", "Data").error().code, ErrorCode::InvalidArgument);
    // Both names are looked up from the current folder: had a call fallen back to it, one of them
    // would exist now.
    EXPECT_FALSE(path_exists("kovra-relative-root"));
    EXPECT_FALSE(path_exists("Data"));
    EXPECT_EQ(resolve_path("", "Data").error().code, ErrorCode::InvalidArgument);
}

TEST_F(PathsOnDisk, FindsEntriesByAWindowsPatternPath)
{
    ASSERT_TRUE(create_folders(root(), "Alarm\\Cam1\\JPG").ok());
    make_test_file(at("Alarm/Cam1/JPG/00000002.jpg"));
    make_test_file(at("Alarm/Cam1/JPG/00000001.JPG"));
    make_test_file(at("Alarm/Cam1/JPG/00000003.ipr"));

    // The parts before the last are folders found without regard to case, and the last is the
    // pattern. The result is in name order, so 00000001.JPG comes first although it was made
    // second, and the .ipr file is left out.
    auto found = find_entries(root(), "\\ALARM\\cam1\\Jpg\\*.jpg", ListKind::FilesOnly);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(names_of(*found), (std::vector<std::string> { "00000001.JPG", "00000002.jpg" }));
    // A missing folder on the way is an error and not an empty result.
    EXPECT_EQ(find_entries(root(), "Alarm\\Cam9\\JPG\\*.jpg").error().code, ErrorCode::NotFound);
    EXPECT_EQ(find_entries("", "Alarm\\*").error().code, ErrorCode::InvalidArgument);
}

TEST(MoveFile, MovesToAFreeNameAndNeverOverAnExistingOne)
{
    kov::testing::TestMachine machine;
    const std::string folder = machine.root() + "/move";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto contents = [](const std::string& path) { return kov::testing::read_file(path); };
    std::ofstream(folder + "/a") << "first";
    std::ofstream(folder + "/taken") << "second";

    auto refused = move_file(folder + "/a", folder + "/taken");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::AlreadyExists);
    // A refused move leaves both files as they were, where a plain rename would have replaced
    // taken.
    EXPECT_EQ(contents(folder + "/a"), "first");
    EXPECT_EQ(contents(folder + "/taken"), "second");

    ASSERT_TRUE(move_file(folder + "/a", folder + "/b"));
    EXPECT_EQ(contents(folder + "/b"), "first");
    EXPECT_NE(::access((folder + "/a").c_str(), F_OK), 0);
    EXPECT_FALSE(move_file("relative", folder + "/c"));
}
