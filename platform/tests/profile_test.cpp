/*
 * Checks three parts of the platform layer: the directory layout built from a machine root, the
 * parsing of profile text into settings, and the clocks behind waits and elapsed time. The parser
 * tests hand text straight to parse_profile and need no file. The ProfileFile tests write a real
 * profile into the fixture's state directory, change its mode or owner, and call
 * reload_profile_for_testing() before they look at profile() again; they skip unless run as root.
 * The fake clock is installed for the whole process, so its test has to take it out again before
 * the local object goes away.
 */
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/profile.h"
#include "tests/support/machine_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kov::platform;

TEST(MachineRoot, LayoutBelowTheChosenRoot)
{
    // The root ends in a slash here, yet the results hold a single one: "/tmp/m1/" gives
    // "/tmp/m1/var/lib/kovra", not "/tmp/m1//var/lib/kovra".
    auto paths = machine_paths_for("/tmp/m1/");
    EXPECT_EQ(paths.state_dir, "/tmp/m1/var/lib/kovra");
    EXPECT_EQ(paths.runtime_dir, "/tmp/m1/run/kovra");
    EXPECT_EQ(paths.install_root, "/tmp/m1/opt/kovra");
    EXPECT_EQ(paths.bin_dir, "/tmp/m1/opt/kovra/BIN");
    EXPECT_FALSE(paths.is_production());
}

TEST(MachineRoot, UnsetMeansTheProductionPaths)
{
    auto paths = machine_paths_for("");
    EXPECT_TRUE(paths.is_production());
    EXPECT_EQ(paths.state_dir, "/var/lib/kovra");
    EXPECT_EQ(paths.runtime_dir, "/run/kovra");
    EXPECT_EQ(paths.bin_dir, "/opt/kovra/BIN");
}

struct VersionCase {
    const char* name;
    const char* text;
    OsFamily family;
    int major, minor;
    // True where the text names a version that gets replaced by the default, so the replacement is
    // reported. Empty text yields the same Nt 5.1 without a warning.
    bool warned;
};

class ProfileVersion : public ::testing::TestWithParam<VersionCase> { };

TEST_P(ProfileVersion, KnownVersionsAreTakenOthersFallBackToXp)
{
    auto c = GetParam();
    auto p = parse_profile(c.text, false, false);
    EXPECT_EQ(p.platform, c.family);
    EXPECT_EQ(p.major, c.major);
    EXPECT_EQ(p.minor, c.minor);
    // Compares presence alone, so neither the number nor the wording of the warnings is pinned
    // down.
    EXPECT_EQ(!p.warnings.empty(), c.warned);
}

// An unlisted minor number drops the family as well: 9x 4.50 becomes Nt 5.1, not a neighbouring 9x
// version. The "WinMe" row also covers keys without blanks around "=" and a last line without a
// newline.
INSTANTIATE_TEST_SUITE_P(Table, ProfileVersion,
    ::testing::Values(
        VersionCase { "Empty", "", OsFamily::Nt, 5, 1, false },
        VersionCase { "Win98", "platform = 9x\nmajor = 4\nminor = 10\n", OsFamily::Win9x, 4, 10, false },
        VersionCase { "WinMe", "platform=9x\nmajor=4\nminor=90", OsFamily::Win9x, 4, 90, false },
        VersionCase { "Nt4", "platform = nt\nmajor = 4\nminor = 0\n", OsFamily::Nt, 4, 0, false },
        VersionCase { "Server2003", "platform = nt\nmajor = 5\nminor = 2\n", OsFamily::Nt, 5, 2, false },
        VersionCase { "Nt6Unlisted", "platform = nt\nmajor = 6\nminor = 1\n", OsFamily::Nt, 5, 1, true },
        VersionCase { "Win9xUnlistedMinor", "platform = 9x\nmajor = 4\nminor = 50\n", OsFamily::Nt, 5, 1, true },
        VersionCase { "UnknownPlatform", "platform = os2\n", OsFamily::Nt, 5, 1, true }),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

TEST(Profile, ReadsEveryKey)
{
    // The "#" line has to be skipped without a warning, which the check of p.warnings below would
    // show. The group list is split at the comma and loses its blank, while a numeric group stays
    // the text "1234".
    auto p = parse_profile("# comment\n"
                           "admin_groups = sudo, adm\n"
                           "kovra_administrators_group = 1234\n"
                           "kovra_users_group = kusers\n"
                           "service_backend = systemd\n"
                           "time_scale = 20\n"
                           "eventlog = file\n"
                           "prompt_answers = /tmp/answers\n"
                           "help_record = /tmp/help\n"
                           "gui_platform = offscreen\n"
                           "sound_device = null\n"
                           "sound_record = /tmp/sounds\n",
        false, false);
    EXPECT_EQ(p.admin_groups, (std::vector<std::string> { "sudo", "adm" }));
    EXPECT_EQ(p.kovra_administrators_group, "1234");
    EXPECT_EQ(p.kovra_users_group, "kusers");
    EXPECT_EQ(p.service_backend, ServiceBackend::Systemd);
    EXPECT_DOUBLE_EQ(p.time_scale, 20);
    EXPECT_EQ(p.eventlog, EventLogBackend::File);
    EXPECT_EQ(p.prompt_answers, "/tmp/answers");
    EXPECT_EQ(p.help_record, "/tmp/help");
    EXPECT_EQ(p.gui_platform, "offscreen");
    EXPECT_EQ(p.sound_device, "null");
    EXPECT_EQ(p.sound_record, "/tmp/sounds");
    EXPECT_TRUE(p.warnings.empty());
    // A missing key keeps its default, which differs from "null" and so proves that the value
    // above came from the text.
    EXPECT_EQ(parse_profile("", false, false).sound_device, "default");
}

TEST(Profile, ServiceBackendDefaultsToSystemdOnlyOnTheProductionMachine)
{
    // With no service_backend line the two flags decide: Systemd needs both to be true, and either
    // one alone gives Builtin.
    EXPECT_EQ(parse_profile("", true, true).service_backend, ServiceBackend::Systemd);
    EXPECT_EQ(parse_profile("", false, true).service_backend, ServiceBackend::Builtin);
    EXPECT_EQ(parse_profile("", true, false).service_backend, ServiceBackend::Builtin);
}

TEST(Profile, TimeScaleBelowOneIsRefused)
{
    // A refused value is replaced by 1.0 whatever its size or sign: 0.5 is not kept, and -3 does
    // not turn into 3.
    EXPECT_DOUBLE_EQ(parse_profile("time_scale = 0.5", false, false).time_scale, 1.0);
    EXPECT_DOUBLE_EQ(parse_profile("time_scale = -3", false, false).time_scale, 1.0);
}

class ProfileFile : public kov::testing::MachineTest { };

TEST_F(ProfileFile, WritableByOthersIsIgnored)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "the profile must be owned by root";
    machine().write_profile("time_scale = 50\n");
    // Shows that the file is accepted at first; otherwise the 1 expected further down could come
    // from a profile that was never read.
    EXPECT_DOUBLE_EQ(profile().time_scale, 50);

    ::chmod((machine().state_dir() + "/profile").c_str(), 0666);
    // Reads the file again so that its new mode is judged. An ignored file leaves the default
    // scale of 1.
    reload_profile_for_testing();
    EXPECT_DOUBLE_EQ(profile().time_scale, 1);
    EXPECT_FALSE(profile().warnings.empty());
}

TEST_F(ProfileFile, NotOwnedByRootIsIgnored)
{
    if (!kov::testing::running_as_root())
        GTEST_SKIP() << "needs root to give the file away";
    machine().write_profile("time_scale = 50\n");
    // A failed chown would leave the file with root and its 50 in force, so the test stops here
    // instead of failing below for the wrong reason.
    ASSERT_EQ(::chown((machine().state_dir() + "/profile").c_str(), 65534, 65534), 0);
    reload_profile_for_testing();
    EXPECT_DOUBLE_EQ(profile().time_scale, 1);
}

TEST(Clock, FakeClockMovesOnlyWhenToldOrSleeping)
{
    FakeClock fake;
    set_clock_for_testing(&fake);
    auto start = current_clock().steady_now();
    auto wall = current_clock().now();
    // Nothing really waits: the sleep moves the fake clock, and both the steady and the wall
    // reading go ahead by exactly 120000 ms.
    sleep_for(Millis(120000));
    EXPECT_EQ(current_clock().steady_now() - start, std::chrono::milliseconds(120000));
    EXPECT_EQ(current_clock().now() - wall, std::chrono::milliseconds(120000));
    // Has to come before fake goes out of scope, or later code in the process could reach a
    // destroyed clock.
    set_clock_for_testing(nullptr);
}

TEST(Clock, TimeScaleDividesWaitsAndSpeedsUpElapsedTime)
{
    ScaledSystemClock scaled(100);
    // 120000 ms divided by the scale of 100 leaves 1200 ms to wait for real.
    EXPECT_EQ(scaled.real_timeout(Millis(120000)), std::chrono::milliseconds(1200));
    auto steady_before = scaled.steady_now();
    scaled.sleep_for(Millis(2000)); // 20 ms of real time
    // A lower bound, because a real sleep may overrun: 20 ms times 100 is 2000 scaled ms, and 21
    // ms would already read as 2100.
    EXPECT_GE(scaled.steady_now() - steady_before, std::chrono::milliseconds(2000));
}
