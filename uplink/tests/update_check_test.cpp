// The update check and its downloads against the central server peer in its
// update-server role: what each description and each served file make of the
// Update folder, the version fields and the messages; the downloaded updater
// run by another user through the very descriptor that was checked; the
// progress program's messages and bounds; the check's own dial.
#include "foundation/connection_settings.h"
#include "foundation/settings_store.h"
#include "platform/clock.h"
#include "platform/code_signature.h"
#include "platform/file_names.h"
#include "platform/process_snapshot.h"
#include "platform/prompt.h"
#include "platform/registry.h"
#include "tests/support/camera_stand_in.h"
#include "tests/support/central_server_peer.h"
#include "tests/support/child_process.h"
#include "tests/support/code_signing.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/machine_template.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/wait_and_read.h"
#include "uplink/download_progress.h"
#include "uplink/server_session.h"
#include "uplink/update_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace kov;
using kov::testing::CentralServerPeer;
using kov::testing::read_file;
using kov::testing::lines_of;
namespace fs = std::filesystem;

namespace {

using Tags = std::map<std::string, std::string>;

// Tags come out in the map's sorted order, and each value goes in unescaped, so a value holding <
// or & would break the XML. An empty map still gives a well-formed document with an empty Update
// element.
std::string description_of(const Tags& tags)
{
    std::string text = "<?xml version=\"1.0\"?>\r\n<Update>\r\n";
    for (const auto& [tag, value] : tags)
        text += "<" + tag + ">" + value + "</" + tag + ">\r\n";
    return text + "</Update>\r\n";
}

// Since 13 is odd, i * 13 alone repeats every 256 bytes. The i >> 7 term breaks that period: byte
// 0 is 0, but byte 256 is 3328 + 2, which truncates to 2. A block lost, repeated or swapped in a
// download therefore shows up in a comparison.
std::string pattern_text(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = char(i * 13 + (i >> 7));
    return text;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits, so a stray one fails an exact comparison. A missing path gives 0.
mode_t mode_of(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The regular files of a folder with their modes; empty when it is missing.
std::map<std::string, mode_t> files_with_modes(const std::string& folder)
{
    std::map<std::string, mode_t> files;
    std::error_code ignored;
    // With the error code passed in, a missing folder yields an end iterator and not an exception.
    // Entries are not filtered by kind, so a leftover subfolder or link would also appear and
    // upset an exact comparison.
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        files[entry.path().filename().string()] = mode_of(entry.path().string());
    return files;
}

// Text and number are stored separately and checked separately; nothing here derives one from the
// other. Keep both installed values different from the offered ones, or the tests cannot tell
// whether a version was taken.
constexpr char kInstalledText[] = "2.64.0.0";
constexpr int32_t kInstalledNumber = 264;
constexpr char kOfferedText[] = "2.70.0.0";
constexpr int32_t kOfferedNumber = 270;
// The served names differ from the names the description gives for saving. A file stored under its
// address's name instead of its described name would show in the folder listing.
constexpr char kUpdaterServed[] = "updater.bin";
constexpr char kPackageServed[] = "package.msi";
constexpr char kPackageName[] = "KOVRA Alarm.msi";

class UpdateCheckTest : public kov::testing::MachineTest {
protected:
    // The order matters: the key must exist before the profile quotes its public half, and the
    // peer must be running before its port can go into the registry.
    void SetUp() override
    {
        MachineTest::SetUp();
        keys = machine().root() + "/keys";
        fs::create_directories(keys);
        key = kov::testing::make_signing_key(keys);
        // A virtual call: a derived fixture's lines are collected here, before the rest of that
        // fixture's own SetUp has run.
        machine().write_profile(profile_lines());
        peer.emplace();
        ASSERT_TRUE(platform::registry().set_string(platform::Hive::LocalMachine, "Software\\KOVRA\\COMM\\HTTP",
            "UpdateServer", "127.0.0.1:" + std::to_string(peer->port()), platform::Terminator::Included));
        // Several tests look for lines in Com.log, and many failures print it, so the
        // communication log is switched on for every test.
        set_connection([](ConnectionSettings& c) { c.SetCommLog(1); });
        // Whatever the build holds, the progress program is the test's to choose.
        fs::remove(progress_program());
        set_installed_version();
        platform::set_prompter(&prompter);
    }
    void TearDown() override
    {
        // The prompter is a member of the fixture, so the platform's pointer to it is cleared
        // before the fixture is destroyed.
        platform::set_prompter(nullptr);
        // A test that failed halfway may leave its progress program running; it is ended while the
        // machine's paths are still there to find it by.
        end_progress_programs();
        peer.reset();
        MachineTest::TearDown();
    }

    virtual std::string profile_lines() { return "update_public_key = " + key.public_key + "\n"; }

    // Loads, changes and saves the whole record, so settings a caller does not touch, such as the
    // log switch from SetUp, keep their values.
    void set_connection(const std::function<void(ConnectionSettings&)>& change)
    {
        ConnectionSettings record;
        record.Load();
        change(record);
        record.Save();
    }
    // Restores both fields, since an accepted update replaces both. Tests that run the check in a
    // loop call this before each case.
    void set_installed_version()
    {
        SettingsStore store;
        store.SetVersion(kInstalledText);
        store.SetVersionNumber(kInstalledNumber);
    }
    // Reads through a new store each time, so the answer does not rest on an object made before
    // the check ran.
    std::string installed_text() { return SettingsStore().Version(); }
    int32_t installed_number() { return SettingsStore().GetVersionNumber(); }

    std::string update_folder() { return machine().install_root() + "/" + platform::kUpdateFolder; }
    std::string com_log() { return read_file(machine().install_root() + "/Data/Com.log"); }
    std::string progress_program() { return machine().bin_dir() + "/" + platform::kDownloadProgram; }
    std::string progress_record() { return machine().root() + "/kovdownl.record"; }
    std::string url(const std::string& served_name)
    {
        return "http://127.0.0.1:" + std::to_string(peer->port()) + "/" + served_name;
    }

    // Puts `content` into the peer's served folder, signed unless asked not to.
    void serve(const std::string& name, const std::string& content, bool sign = true)
    {
        const std::string path = peer->served_folder() + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the whole content
        // is on disk before the file is signed.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // Signing lengthens the file by a trailer, so anything that needs the served size must ask
        // after this step. A failed assertion leaves only this function, not the calling test,
        // though it still marks the test as failed.
        if (sign) {
            ASSERT_TRUE(kov::testing::sign_file(path, key.private_key));
        }
    }
    uint64_t served_size(const std::string& name) { return fs::file_size(peer->served_folder() + "/" + name); }
    std::string served_bytes(const std::string& name) { return read_file(peer->served_folder() + "/" + name); }

    // A signed updater (the tiny program) and a signed package, and the
    // description that offers them as a new version.
    Tags offer_both()
    {
        serve(kUpdaterServed, read_file(kov::testing::helper_path("tiny_updater")));
        serve(kPackageServed, pattern_text(3000));
        // Both files are already served and signed here, so the sizes include the signature
        // trailers. The description itself is not served yet: callers may alter the tags first and
        // then pass them to describe().
        return Tags {
            { "Program_Version", std::to_string(kOfferedNumber) },
            { "Program_Version_String", kOfferedText },
            { "FileSize", std::to_string(served_size(kUpdaterServed)) },
            { "FileURL", url(kUpdaterServed) },
            { "FileName", platform::kUpdateProgram },
            { "MsiFileSize", std::to_string(served_size(kPackageServed)) },
            { "MsiFileURL", url(kPackageServed) },
            { "MsiFileName", kPackageName },
        };
    }
    // The description goes out without a signature; in these tests only the files it points to
    // carry one.
    void describe(const Tags& tags) { serve(platform::kUpdateDescription, description_of(tags), false); }

    void use_progress_stand_in()
    {
        fs::remove(progress_program());
        ASSERT_TRUE(kov::testing::link_or_copy(kov::testing::helper_path("download_window"), progress_program()));
    }
    void end_progress_programs()
    {
        // A failed search counts as nothing to end. The result of each termination is ignored,
        // because a program may exit by itself between being found and being ended.
        if (auto found = platform::find_processes(progress_program()))
            for (const auto& entry : *found)
                (void)platform::terminate_process(entry);
    }

    std::string keys;
    kov::testing::SigningKey key;
    // Optional so that it can be started in SetUp, once the machine and profile exist, and stopped
    // in TearDown before the machine goes.
    std::optional<CentralServerPeer> peer;
    kov::testing::RecordingPrompter prompter;
};

} // namespace

// ------------------------------------------------------------ the check

TEST_F(UpdateCheckTest, EachDescriptionAndServedFileGivesItsResultFilesModesAndVersion)
{
    const std::string not_accepted(server_message_text(kMsgNotAccepted));
    const std::string not_read(server_message_text(kMsgFileNotRead));
    const std::string invalid_url(server_message_text(kMsgInvalidUrl));
    // Returns a step to run after the signed file is served. For the package, 3000 content bytes
    // plus the trailer make the index 2999, the last byte before the trailer. The length stays the
    // same and the file is not signed again, so only the signature check can object.
    const auto flip_last_content_byte = [this](const std::string& name) {
        return [this, name] {
            std::string bytes = served_bytes(name);
            bytes[bytes.size() - platform::kSignatureTrailerSize - 1] ^= 0x01;
            serve(name, bytes, false);
        };
    };
    struct Case {
        const char* what;
        // Edits the tags before the description is written; an empty function leaves the full
        // offer as it is.
        std::function<void(Tags&)> change;   // the description
        // Runs after the description is served, so it can even replace the description, as the
        // empty-description case does.
        std::function<void()> serve;         // served files or the installation changed afterwards
        std::string scenario;                // the peer's
        int result;
        std::string message;                 // shown; "" none
        // The expected modes tell how far a file got: 0600 is a download that was not accepted,
        // 0755 a verified updater and 0644 a verified package. The comparison is exact, so an
        // unexpected extra file fails too.
        std::map<std::string, mode_t> files; // in Update afterwards
        // False covers both a folder that was never made and one that is gone again by the end.
        bool folder_kept;
        bool version_taken;
    };
    // Result 1 also covers having nothing to install, as with the same version or an empty
    // description. Most cases break one thing only: the unsigned updater's FileSize is reduced by
    // the trailer, so its size still matches and just the signature is missing. "UPDATE" collides
    // with the updater's name because names are compared without regard to case. A file that ends
    // early fails silently, while one longer than announced shows a message.
    const Case cases[] = {
        { "both files arrive and pass", {}, {}, "", 1, "", { { "Update", 0755 }, { kPackageName, 0644 } }, true, true },
        { "the installed version text in other letters' case",
            [](Tags& t) { t["Program_Version_String"] = "KOVRA 2.64 BETA"; },
            [] { SettingsStore().SetVersion("kovra 2.64 beta"); }, "", 1, "", {}, false, false },
        { "no version text: the downloads start", [](Tags& t) { t.erase("Program_Version_String"); }, {}, "", 1, "",
            { { "Update", 0755 }, { kPackageName, 0644 } }, true, true },
        { "an empty description", [](Tags& t) { t.clear(); }, [this] { serve(platform::kUpdateDescription, "", false); },
            "", 1, "", {}, false, false },
        { "the updater shorter than its size", [](Tags& t) { t["FileSize"] = std::to_string(std::stoull(t["FileSize"]) + 100); },
            {}, "", 0, "", { { "Update", 0600 } }, true, false },
        { "the package longer than its size",
            [](Tags& t) { t["MsiFileSize"] = std::to_string(std::stoull(t["MsiFileSize"]) - 100); }, {}, "", 0,
            not_read, { { "Update", 0755 }, { kPackageName, 0600 } }, true, false },
        { "the package's content changed after signing", {}, flip_last_content_byte(kPackageServed), "", 0, "",
            { { "Update", 0755 } }, true, false },
        { "an unsigned updater",
            [](Tags& t) { t["FileSize"] = std::to_string(std::stoull(t["FileSize"]) - platform::kSignatureTrailerSize); },
            [this] { serve(kUpdaterServed, read_file(kov::testing::helper_path("tiny_updater")), false); }, "", 0, "",
            {}, false, false },
        { "an updater named ../../x stays in the folder", [](Tags& t) { t["FileName"] = "../../x"; }, {}, "", 1, "",
            { { "x", 0755 }, { kPackageName, 0644 } }, true, true },
        { "an updater named ..", [](Tags& t) { t["FileName"] = "dir/.."; }, {}, "", 0, "", {}, false, false },
        { "an empty package name", [](Tags& t) { t["MsiFileName"] = ""; }, {}, "", 0, "", {}, false, false },
        { "a package name with a control character", [](Tags& t) { t["MsiFileName"] = "a\tb.msi"; }, {}, "", 0, "",
            {}, false, false },
        { "two files of one name", [](Tags& t) { t["MsiFileName"] = "UPDATE"; }, {}, "", 0, "", {}, false, false },
        { "a size that is no number", [](Tags& t) { t["FileSize"] = "12kB"; }, {}, "", 0, "", {}, false, false },
        { "the updater answered with 404", {}, {}, "0.status = 404", 0, not_read, {}, false, false },
        { "an updater address that is not HTTP", [](Tags& t) { t["FileURL"] = "ftp://127.0.0.1/updater.bin"; }, {},
            "", 0, invalid_url, {}, false, false },
        { "Update.xml answered with 404", {}, {}, "35007.status = 404", 0, not_accepted, {}, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // Files and modes from the previous case would otherwise be counted as this one's result.
        fs::remove_all(update_folder(), ignored);
        ASSERT_TRUE(peer->set_scenario("reset\n" + c.scenario));
        // Has to come before the case's own steps, because one of them stores a different
        // installed text.
        set_installed_version();
        prompter.clear();
        // Serves both files afresh, which also undoes a byte flipped or a signature left off by an
        // earlier case.
        Tags tags = offer_both();
        if (c.change)
            c.change(tags);
        describe(tags);
        if (c.serve)
            c.serve();

        UpdateState check;
        EXPECT_EQ(check.Run(true, false), c.result) << com_log();
        // Compares the complete list, so a second message, or one where none is due, fails as
        // well.
        EXPECT_EQ(prompter.texts(), c.message.empty() ? std::vector<std::string> {} : std::vector { c.message });
        EXPECT_EQ(files_with_modes(update_folder()), c.files);
        EXPECT_EQ(fs::exists(update_folder()), c.folder_kept);
        if (c.folder_kept) {
            EXPECT_EQ(mode_of(update_folder()), 0755u);
        }
        // Taken literally, the name ../../x would climb out of the Update folder. Neither of these
        // outer places may receive a file in any case.
        EXPECT_FALSE(fs::exists(machine().install_root() + "/x"));
        EXPECT_FALSE(fs::exists(machine().root() + "/x"));
        if (c.version_taken) {
            EXPECT_EQ(installed_number(), kOfferedNumber);
            // When the description has no version text, the stored text becomes empty instead of
            // keeping the old one, while the number is still taken.
            EXPECT_EQ(installed_text(), tags.contains("Program_Version_String") ? kOfferedText : "");
        } else {
            EXPECT_EQ(installed_number(), kInstalledNumber);
            // Only checks that the offered text was not stored: one case installs a version text
            // of its own, so comparing with the usual installed text would fail there.
            EXPECT_NE(installed_text(), std::string(kOfferedText));
        }
        for (const auto& [name, mode] : c.files) {
            // Files still at 0600 were cut short or ran over, so their content is not compared.
            // The others must equal the served bytes including the signature trailer. Any name but
            // the package's, be it Update or x, is the updater.
            if (mode != 0600) {
                EXPECT_EQ(read_file(update_folder() + "/" + name),
                    served_bytes(name == kPackageName ? kPackageServed : kUpdaterServed));
            }
        }
    }
}

TEST_F(UpdateCheckTest, TheVerifiedUpdaterRunsAsAnotherUserFromTheDescriptorThatWasChecked)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "files owned by root and a program run as another user need root";
    describe(offer_both());
    ASSERT_EQ(UpdateState().Run(false, false), 1) << com_log();
    const std::string updater = update_folder() + "/" + platform::kUpdateProgram;
    struct stat info {};
    ASSERT_EQ(::stat(updater.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // Others may read and run the updater but not write it, which is what lets the second user
    // below start a file owned by root.
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // A user and group id other than root's, with no supplementary groups, so access rests on the
    // permissions for others alone.
    const kov::testing::Identity user { 4711, 4711, {} };
    auto run = kov::testing::ChildProcess::start(kov::testing::helper_path("run_verified"), { updater }, user);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(), 0);
    // The exact text shows the order, verification first and then the run, and the printed uid
    // shows that the updater ran as the other user.
    EXPECT_EQ(run.output(), "verified\nupdater ran as uid 4711\n");

    // The same program changed by one byte is refused before it runs.
    std::string bytes = read_file(updater);
    // Changes one content byte and keeps the length. Rewriting the file in place also keeps its
    // owner and mode, so the refusal can only come from the content.
    bytes[100] ^= 0x01;
    std::ofstream(updater, std::ios::binary | std::ios::trunc) << bytes;
    auto refused = kov::testing::ChildProcess::start(kov::testing::helper_path("run_verified"), { updater }, user);
    EXPECT_EQ(refused.wait(), 1);
    const std::string said = refused.output();
    EXPECT_TRUE(said.starts_with("refused ")) << said;
    EXPECT_EQ(said.find("updater ran"), std::string::npos);
}

TEST_F(UpdateCheckTest, TheUpdateFolderIsAFolderOfThisUserThatNobodyElseMayWrite)
{
    const std::string elsewhere = machine().root() + "/elsewhere";
    struct Case {
        const char* what;
        std::function<void()> before;
        // Whether the folder can be used afterwards: a missing one is created and one with too
        // wide a mode is tightened to 0755, but a link or a plain file is refused and not
        // replaced.
        bool made;
    };
    const Case cases[] = {
        { "missing", [] {}, true },
        { "one that others may write", [this] { fs::create_directory(update_folder()); ::chmod(update_folder().c_str(), 0777); },
            true },
        { "a link to another folder", [&, this] { fs::create_directory(elsewhere); fs::create_directory_symlink(elsewhere, update_folder()); },
            false },
        { "a file", [this] { std::ofstream(update_folder()) << "x"; }, false },
        { "another user's folder",
            [this] { fs::create_directory(update_folder()); ASSERT_EQ(::chown(update_folder().c_str(), 4711, 4711), 0); },
            !kov::testing::running_as_root() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(update_folder(), ignored);
        // Removing the update path deletes a link itself and not what it points to, so the target
        // folder needs its own removal.
        fs::remove_all(elsewhere, ignored);
        c.before();
        auto folder = prepare_update_folder(machine().install_root());
        EXPECT_EQ(folder.ok(), c.made);
        if (c.made) {
            EXPECT_EQ(*folder, update_folder());
            EXPECT_EQ(mode_of(update_folder()), 0755u);
        }
    }
    // A refused folder fails the whole check before anything is fetched.
    std::error_code ignored;
    fs::remove_all(update_folder(), ignored);
    std::ofstream(update_folder()) << "x";
    EXPECT_EQ(UpdateState().Run(false, false), 0);
    // An empty record means that not even Update.xml was requested.
    EXPECT_TRUE(peer->record().empty());
}

// ------------------------------------------------------------ the download

TEST_F(UpdateCheckTest, TheProgressProgramGetsThePathTheExpectedSizeAndTheKilobytesAfterEveryPiece)
{
    use_progress_stand_in();
    const std::string local = machine().root() + "/downloads/file.bin";
    fs::create_directories(machine().root() + "/downloads");
    struct Case {
        size_t size;
        int total;
        std::vector<int> progress; // repeated values collapsed
    };
    // The total is the size in whole kilobytes, rounded down: 1023 bytes give 0, 1024 give 1 and
    // 3072 give 3. The first size sits just below the boundary, so its progress never leaves 0.
    const Case cases[] = {
        { 1023, 0, { 0 } },
        { 1024, 1, { 0, 1 } },
        { 3072, 3, { 0, 1, 2, 3 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Ensures that the lines read below come from this download and not from the previous
        // size.
        fs::remove(progress_record());
        serve("file.bin", pattern_text(c.size), false);
        ServerSession session;
        ASSERT_EQ(session.Download(url("file.bin"), true, true, local, c.size), 1) << com_log();
        EXPECT_EQ(read_file(local), pattern_text(c.size));
        // A plain download leaves the file private to its owner. The wider modes seen after a full
        // check are not given at this stage.
        EXPECT_EQ(mode_of(local), 0600u);
        // The download waited for the progress program to end.
        EXPECT_TRUE(platform::find_processes(progress_program())->empty());

        auto lines = lines_of(read_file(progress_record()));
        // Guards the fixed indexes below: a path line, a total line and at least one progress
        // line.
        ASSERT_GE(lines.size(), 3u) << read_file(progress_record());
        EXPECT_EQ(lines[0], "path " + local + " (260 bytes)");
        EXPECT_EQ(lines[1], "total " + std::to_string(c.total));
        std::vector<int> progress;
        for (size_t n = 2; n < lines.size(); ++n) {
            ASSERT_TRUE(lines[n].starts_with("progress ")) << lines[n];
            // "progress " is nine characters long, so the number starts at index 9.
            const int value = std::stoi(lines[n].substr(9));
            // How many pieces a download arrives in is not fixed, so equal neighbours are merged:
            // 0, 0, 1, 1, 2 becomes 0, 1, 2. Order is kept, so a value that skipped ahead or fell
            // back would still show.
            if (progress.empty() || progress.back() != value)
                progress.push_back(value);
        }
        EXPECT_EQ(progress, c.progress);
    }
    EXPECT_TRUE(prompter.texts().empty());
}

TEST_F(UpdateCheckTest, WithoutTheProgressProgramTheDownloadCompletesAndSaysSo)
{
    const std::string local = machine().root() + "/file.bin";
    // No preparation is needed to make the program absent, since SetUp has already removed it.
    serve("file.bin", pattern_text(5000), false);
    ServerSession session;
    EXPECT_EQ(session.Download(url("file.bin"), true, true, local, 5000), 1);
    EXPECT_EQ(read_file(local), pattern_text(5000));
    EXPECT_NE(com_log().find("Session:7, the progress program " + progress_program() + " could not be started"),
        std::string::npos)
        << com_log();
}

TEST_F(UpdateCheckTest, AProgressProgramThatNeverEndsIsAskedToCloseAfterTheBoundedWait)
{
    use_progress_stand_in();
    std::ofstream(machine().root() + "/kovdownl.never-ends") << "";
    const std::string local = machine().root() + "/file.bin";
    serve("file.bin", pattern_text(2048), false);
    ServerSession session;
    // Returns after the end bound (10 s); a hang would stop the test here.
    EXPECT_EQ(session.Download(url("file.bin"), false, true, local, 2048), 1);
    // Polled, because the program closes its window in its own time after being asked, possibly
    // after the download has returned.
    EXPECT_TRUE(kov::testing::eventually([&] { return read_file(progress_record()).ends_with("closed\n"); }))
        << read_file(progress_record());
    EXPECT_NE(com_log().find("did not end after the download; its window is asked to close"), std::string::npos);
    EXPECT_TRUE(kov::testing::eventually([&] { return platform::find_processes(progress_program())->empty(); }));
}

TEST_F(UpdateCheckTest, ADownloadIntoAFileThatCannotBeMadeFailsWithItsMessage)
{
    serve("file.bin", pattern_text(100), false);
    ServerSession session;
    EXPECT_EQ(session.Download(url("file.bin"), true, true, machine().root() + "/no/such/folder/file.bin", 100), 0);
    EXPECT_EQ(prompter.texts(), std::vector { std::string(server_message_text(kMsgFileNotRead)) });
    // An empty path fails in the same way as a folder that does not exist. The prompter is not
    // cleared in between, so the count below reaches 2.
    EXPECT_EQ(session.Download(url("file.bin"), true, true, "", 100), 0);
    EXPECT_EQ(prompter.texts().size(), 2u);
}

TEST_F(UpdateCheckTest, ADownloadLogsItsSessionServerAndRequestAndSendsItsHeaders)
{
    serve("file.bin", pattern_text(10), false);
    ServerSession session;
    // The index shows in the log: sessions left without one appear as Session:7 in the other
    // tests, and this one appears as Session:3.
    session.SetIndex(1);
    // The query must survive in both the log line and the request target. With both flags false
    // the empty local path is accepted, unlike in the test above.
    EXPECT_EQ(session.Download(url("file.bin") + "?v=2", false, false, "", 10), 1);
    const std::string port = std::to_string(peer->port());
    const std::string log = com_log();
    for (const std::string& line : std::vector<std::string> { "Session:3, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE",
             "Session:3, HTTP Server=127.0.0.1, Port=" + port,
             "Session:3, HTTP Server=127.0.0.1, HTTP_GET=/file.bin?v=2, "
             "Flags=INTERNET_FLAG_RELOAD|INTERNET_FLAG_DONT_CACHE|INTERNET_FLAG_NO_AUTO_REDIRECT" })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    auto request = peer->record().back();
    EXPECT_EQ(request["target"], "/file.bin?v=2");
    EXPECT_EQ(request["user-agent"], "KOVRA ALARM");
    EXPECT_EQ(request["accept"], "*/*, image/gif, image/jpeg");
    // Only its presence is checked; this test fixes no value for it.
    EXPECT_FALSE(request["referer"].get<std::string>().empty());
}

TEST_F(UpdateCheckTest, ADownloadTakesTheNamedProxyOnlyOnALocalNetwork)
{
    // A port that refuses connections, used as the environment's proxy: a download that obeyed
    // http_proxy would fail.
    kov::testing::RefusingPort refusing;
    // Names under .invalid are reserved and never resolve, so this address can only succeed if the
    // request is handed to the proxy.
    const std::string server_elsewhere = "http://update.example.invalid/file.bin";
    serve("file.bin", pattern_text(10), false);
    struct Case {
        const char* what;
        int use_modem;
        int proxy_on;
        std::string address;
        std::string line;
        // The form of the request target: a proxy is sent the absolute address, while a server
        // contacted directly gets only the path.
        const char* form;
    };
    // The peer plays the proxy as well as the server, so reaching it proves nothing by itself; the
    // log line and the target's form tell the two routes apart.
    const std::string proxy = "127.0.0.1:" + std::to_string(peer->port());
    const Case cases[] = {
        { "a LAN proxy", 0, 1, server_elsewhere, "Session:7, HTTP Proxy=" + proxy + ", flags=INTERNET_FLAG_DONT_CACHE",
            "absolute" },
        { "a modem connection goes direct", 1, 1, url("file.bin"),
            "Session:7, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE", "origin" },
        { "no proxy asked", 0, 0, url("file.bin"), "Session:7, HTTP No proxy, flags=INTERNET_FLAG_DONT_CACHE",
            "origin" },
    };
    // An environment's proxy would fail the direct cases.
    ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(refusing.port())).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_connection([&](ConnectionSettings& record) {
            record.SetUseModem(c.use_modem);
            record.SetHttpProxyOn(c.proxy_on);
            record.SetHttpProxyHost("127.0.0.1");
            record.SetHttpProxyPort(std::to_string(peer->port()));
        });
        // Two cases expect the same line, so a leftover from the earlier one would satisfy the
        // later one.
        std::ofstream(machine().install_root() + "/Data/Com.log", std::ios::trunc) << "";
        ServerSession session;
        EXPECT_EQ(session.Download(c.address, false, false, "", 10), 1) << com_log();
        EXPECT_NE(com_log().find(c.line), std::string::npos) << com_log();
        EXPECT_EQ(peer->record().back()["form"], c.form);
    }
    ::unsetenv("http_proxy");
}

// ------------------------------------------------------------ the dial

class UpdateCheckDialTest : public UpdateCheckTest {
protected:
    // Called from the base SetUp, before this class's own settings are made. That works because
    // both paths depend only on the machine's root, which exists by then.
    std::string profile_lines() override
    {
        return UpdateCheckTest::profile_lines() + "dialup_backend = scripted\ndialup_script = " + script()
            + "\ndialup_record = " + dial_record() + "\n";
    }
    void SetUp() override
    {
        UpdateCheckTest::SetUp();
        set_connection([](ConnectionSettings& c) {
            // Must match the entry name that begins the script lines and the expected record
            // lines.
            c.SetEntryName("provider");
            c.SetNoConnection(0);
            c.SetUseModem(1);
            c.SetProviderUser("user");
            c.SetProviderPassword("secret");
            c.SetProviderDomain("domain");
        });
    }
    std::string script() { return machine().root() + "/dialup-script"; }
    std::string dial_record() { return machine().root() + "/dialup-record"; }
    void write_script(const std::string& text)
    {
        std::ofstream(script(), std::ios::trunc) << text;
        ::chmod(script().c_str(), 0644);
    }
};

TEST_F(UpdateCheckDialTest, TheCheckDialsOnlyWhenAskedAndHangsUpAfterEveryDial)
{
    describe(offer_both());
    struct Case {
        const char* what;
        const char* script;
        bool dial;
        std::vector<std::string> record;
        int result;
    };
    // Each script line names an entry and the result of dialling it, 0 meaning connected. A failed
    // dial has nothing to hang up, so its record holds one line, and the check still returns 1
    // because the peer is reachable without the link.
    const Case cases[] = {
        { "a dial that connects", "provider 0\n", true, { "dial provider user domain 0", "hangup provider" }, 1 },
        { "a dial that fails", "provider 7\n", true, { "dial provider user domain 7" }, 1 },
        { "no dial asked", "provider 0\n", false, {}, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_script(c.script);
        std::ofstream(dial_record(), std::ios::trunc) << "";
        // An earlier case leaves the offered version installed; without this reset the next check
        // would find nothing new and skip the downloads.
        set_installed_version();
        const int32_t count_before = SettingsStore().GetDialUpUserCount();
        EXPECT_EQ(UpdateState().Run(false, c.dial), c.result) << com_log();
        EXPECT_EQ(lines_of(read_file(dial_record())), c.record);
        // The check's own dial must not change this count, whether it connects, fails or is not
        // made.
        EXPECT_EQ(SettingsStore().GetDialUpUserCount(), count_before);
        // No link file may remain, either after a hang-up or after a dial that failed.
        EXPECT_FALSE(fs::exists(machine().runtime_dir() + "/dialup/kovra-provider.link"));
    }
}
