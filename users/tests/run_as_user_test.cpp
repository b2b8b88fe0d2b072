// RunAsUser and the log-in probe against a real PAM stack and user
// database of the test's own: a helper running as root calls RunAsUser with
// pam_wrapper (a PAM service folder whose "kovra" authenticates with
// pam_matrix against a password file of the test, and records each step
// through pam_exec) and nss_wrapper (passwd and group files of the test)
// preloaded. The programs it starts run without them, as the accounts.
#include "foundation/account_checks.h"
#include "foundation/object_names.h"
#include "foundation/tray_buffer.h"
#include "platform/process_launch.h"
#include "platform/shared_mapping.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/wait_and_read.h"
#include "users/run_as_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

using namespace kov;
using namespace kov::testing;

namespace {

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    // The temporary stream closes at the end of this statement, so the text is on file before
    // chmod sets the exact mode, whatever the umask allowed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A library of the cwrap packages, wherever the system's multiarch folder is.
std::string system_library(const std::string& pattern)
{
    // Zeroed so that globfree may run after a failed search too. The first match is taken; without
    // one the path stays empty, which SetUp reports as a missing package.
    glob_t found {};
    std::string path;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        path = found.gl_pathv[0];
    ::globfree(&found);
    return path;
}

TEST(AccountSplit, TheFirstBackslashSplitsAndOnlyTheLocalDomainDropsIt)
{
    struct Case {
        const char* account;
        const char* domain;
        const char* user;
        const char* log_on_name;
    };
    // The rows cover a plain domain, no domain, the local domain ".", a second backslash that
    // stays in the user name, an empty account, and an empty domain, which is not the local one
    // and so keeps its backslash.
    const Case cases[] = {
        { "D\\u", "D", "u", "D\\u" },
        { "u", ".", "u", "u" },
        { ".\\u", ".", "u", "u" },
        { "a\\b\\c", "a", "b\\c", "a\\b\\c" },
        { "", ".", "", "" },
        { "\\u", "", "u", "\\u" },
    };
    for (const auto& c : cases) {
        auto name = split_account(c.account);
        EXPECT_EQ(name.domain, c.domain) << c.account;
        EXPECT_EQ(name.user, c.user) << c.account;
        EXPECT_EQ(name.log_on_name, c.log_on_name) << c.account;
    }
}

TEST(PamServiceFile, IncludesTheThreeCommonStacksAndNothingThatMovesTheConsole)
{
    std::string text = read_file(KOVRA_PAM_SERVICE_FILE);
    std::vector<std::string> rules;
    for (auto& line : lines_of(text)) {
        if (!line.empty() && line[0] != '#')
            rules.push_back(line);
    }
    // The whole list is compared, so an added, missing or reordered rule fails. Blank lines and
    // comments were left out above.
    EXPECT_EQ(rules, (std::vector<std::string> { "auth include common-auth", "account include common-account",
                         "session include common-session-noninteractive" }));
    // PAM modules act on the process that calls them, here the console: pam_systemd would register
    // a new log-in session for it and pam_loginuid would change its audit user.
    for (auto& rule : rules) {
        EXPECT_EQ(rule.find("pam_systemd"), std::string::npos);
        EXPECT_EQ(rule.find("pam_loginuid"), std::string::npos);
    }
}

// SetUp uses the uid as the number of the account's primary group as well.
struct Account {
    std::string name;
    uid_t uid;
    std::string password;
};

// The names state the membership in the two KOVRA groups; the group file that SetUp writes is what
// makes it true.
const Account kNeither { "alice", 47001, "alice-secret-1" };
const Account kAdministrator { "bob", 47002, "bob-secret-2" };
const Account kUser { "carl", 47003, "carl-secret-3" };
const Account kBoth { "dora", 47004, "dora-secret-4" };
// The first two numbers go both into the profile and into the group file, and must agree. The
// third is a group without meaning to KOVRA, which shows that supplementary groups reach the
// program.
constexpr gid_t kAdministratorsGroup = 47100;
constexpr gid_t kUsersGroup = 47101;
constexpr gid_t kExtraGroup = 47102;
// Differs from the 99 that fill_tray writes, so a session number the probe left untouched is
// noticed.
constexpr uint32_t kCallerSession = 7;

// The defaults differ from what the helper prints: it writes -1 for "nothing to say", so a -2
// means that no line was read at all.
struct RunLine {
    int ran { -1 };
    long uid { -2 };
    int exit { -2 };
    int admin { -2 };
    int user { -2 };
};

// Builds a small user database, a PAM service and home folders under the test machine's root, then
// has the run_as_caller helper log accounts on against them. A test judges a run by what it leaves
// behind: the helper's output line, the steps recorded by PAM, the files a program wrote into its
// home, and the tray buffer. SetUp must have finished before call(), which points the wrappers at
// those files.
class RunAsUserTest : public MachineTest {
protected:
    // The groups are given by number because the started programs run without nss_wrapper and
    // could not look up names that exist only in the test's group file.
    std::string profile_text() const override
    {
        return "kovra_administrators_group = " + std::to_string(kAdministratorsGroup) + "\nkovra_users_group = "
            + std::to_string(kUsersGroup) + "\n" + extra_profile();
    }
    // Lets a derived fixture add profile lines and keep the group numbers.
    virtual std::string extra_profile() const { return ""; }

    void SetUp() override
    {
        // Comes first, because the paths below are taken from machine().
        MachineTest::SetUp();
        if (!running_as_root())
            GTEST_SKIP() << "logging accounts on needs root";
        m_pam_wrapper = system_library("/usr/lib/*/libpam_wrapper.so");
        m_nss_wrapper = system_library("/usr/lib/*/libnss_wrapper.so");
        const std::string matrix = system_library("/usr/lib/*/pam_wrapper/pam_matrix.so");
        const std::string exec = system_library("/usr/lib/*/security/pam_exec.so");
        ASSERT_FALSE(m_pam_wrapper.empty() || m_nss_wrapper.empty() || matrix.empty() || exec.empty())
            << "libpam-wrapper, libnss-wrapper and libpam-modules are needed (scripts/install-deps.sh --tests)";

        // This folder and the parent of the homes are made 0755, since the accounts must pass
        // through them; m_dir is also the caller's usual folder, which the program has to be able
        // to enter.
        m_dir = machine().root() + "/logon";
        std::filesystem::create_directories(m_dir + "/pam.d");
        std::filesystem::create_directories(machine().root() + "/home");
        ::chmod(m_dir.c_str(), 0755);
        ::chmod((machine().root() + "/home").c_str(), 0755);

        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
        std::string passdb;
        // Each home is private to its account and owned by it, so a program can leave its file
        // there only when it really runs as that account.
        for (const Account* account : { &kNeither, &kAdministrator, &kUser, &kBoth }) {
            const std::string home = home_of(*account);
            ::mkdir(home.c_str(), 0700);
            ASSERT_EQ(::chown(home.c_str(), account->uid, account->uid), 0);
            passwd += account->name + ":x:" + std::to_string(account->uid) + ":" + std::to_string(account->uid) + ":"
                + account->name + ":" + home + ":/bin/sh\n";
            // pam_matrix reads lines of user, password and service; the service has to match the
            // file name "kovra" under pam.d.
            passdb += account->name + ":" + account->password + ":kovra\n";
        }
        std::string group = "root:x:0:\n";
        for (const Account* account : { &kNeither, &kAdministrator, &kUser, &kBoth })
            group += account->name + ":x:" + std::to_string(account->uid) + ":\n";
        // The member lists make bob an administrator, carl a user and dora both; alice appears
        // only in "extra".
        group += "kadmins:x:" + std::to_string(kAdministratorsGroup) + ":bob,dora\n";
        group += "kusers:x:" + std::to_string(kUsersGroup) + ":carl,dora\n";
        group += "extra:x:" + std::to_string(kExtraGroup) + ":alice\n";
        write_file(m_dir + "/passwd", passwd);
        write_file(m_dir + "/group", group);
        // Readable by root alone, which is enough because PAM runs inside the helper and not
        // inside the account's program.
        write_file(m_dir + "/passdb", passdb, 0600);

        // Every step PAM takes, as "TYPE USER" lines.
        m_record = m_dir + "/pam.record";
        // Appends, so the record keeps the order of the steps over several log-ons until a test
        // deletes it.
        write_file(m_dir + "/record.sh", "#!/bin/sh\necho \"$PAM_TYPE $PAM_USER\" >> " + m_record + "\n", 0755);
        const std::string record_rule = exec + " quiet /bin/sh " + m_dir + "/record.sh";
        const std::string matrix_rule = matrix + " passdb=" + m_dir + "/passdb";
        // The recorder stands before pam_matrix in the auth stack, so an attempt with a wrong
        // password leaves its "auth" line too. The account stack has no recorder, which is why no
        // test expects an "account" step. The session rules run for opening and for closing.
        write_file(m_dir + "/pam.d/kovra",
            "auth optional " + record_rule + "\nauth required " + matrix_rule + "\naccount required " + matrix_rule
                + "\nsession required " + matrix_rule + "\nsession optional " + record_rule + "\n");

        machine().start_object_broker();
        // Opened before any program runs and held for the whole test; fill_tray opens only a
        // buffer that already exists.
        ASSERT_TRUE(m_tray.Open(platform::Access::ReadOnly)) << m_tray.OpenError().message;
    }

    std::string home_of(const Account& account) { return machine().root() + "/home/" + account.name; }
    std::string probe() { return machine().bin_dir() + "/kovrau"; }

    // The program as the accounts run it: the template's copy.
    std::string account_program(const std::string& helper)
    {
        std::string path = helper_path(helper);
        // Asked for alice without supplementary groups. A path she cannot reach would otherwise
        // look like a failure of RunAsUser to start the program.
        std::string why = why_unreachable(path, Identity { kNeither.uid, kNeither.uid, {} });
        EXPECT_EQ(why, "");
        return path;
    }

    // Runs the caller helper to its end and returns its lines.
    std::vector<RunLine> call(const std::string& account, const std::string& password, const std::string& program,
        int runs = 1, std::string folder = "")
    {
        // The test's own environment is passed on, except that LD_PRELOAD is replaced and
        // ASAN_OPTIONS extended. The wrappers are loaded ahead of the sanitizer's runtime, which
        // it refuses unless verify_asan_link_order is 0. An inherited "ASAN_OPTIONS=a=1" becomes
        // "a=1:verify_asan_link_order=0"; 13 is the length of the name with its "=".
        std::vector<std::string> environment;
        std::string asan = "verify_asan_link_order=0";
        for (char** item = environ; *item; ++item) {
            std::string text = *item;
            if (text.rfind("ASAN_OPTIONS=", 0) == 0)
                asan = text.substr(13) + ":" + asan;
            else if (text.rfind("LD_PRELOAD=", 0) != 0)
                environment.push_back(text);
        }
        environment.push_back("ASAN_OPTIONS=" + asan);
        environment.push_back("LD_PRELOAD=" + m_pam_wrapper + ":" + m_nss_wrapper);
        environment.push_back("PAM_WRAPPER=1");
        environment.push_back("PAM_WRAPPER_SERVICE_DIR=" + m_dir + "/pam.d");
        // The sanitizers refuse libraries opened with RTLD_DEEPBIND; this
        // release of pam_wrapper reads the switch under uid_wrapper's name.
        environment.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
        environment.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
        environment.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
        environment.push_back("NSS_WRAPPER_PASSWD=" + m_dir + "/passwd");
        environment.push_back("NSS_WRAPPER_GROUP=" + m_dir + "/group");
        environment.push_back("RUN_AS_PASSWORD=" + password);
        // A marker that must not reach the started program; the exact set of names in the
        // environment test would show it.
        environment.push_back("CALLER_ONLY=caller-marker");

        const std::string output = m_dir + "/caller.out";
        const std::string errors = m_dir + "/caller.err";
        // The output is emptied at each call, so its lines belong to this call alone, while the
        // error file grows over the whole test and can be searched at its end.
        platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        platform::UniqueFd err(::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        platform::ProcessStart start;
        start.program = helper_path("run_as_caller");
        start.arguments = { account, program, std::to_string(runs) };
        start.environment = environment;
        start.session = kCallerSession;
        start.working_folder = folder.empty() ? m_dir : folder;
        start.standard_output = out.get();
        start.standard_error = err.get();
        auto started = platform::start_process(start);
        EXPECT_TRUE(started.ok()) << started.error().message;
        if (!started.ok())
            return {};
        // Twenty times RunAsUser's own bound of 30000 ms, so a hanging program is ended by
        // RunAsUser and not by this wait.
        auto status = started->wait_for(platform::Millis { 600000 });
        EXPECT_TRUE(status.ok() && *status == 0) << read_file(errors);
        // A helper that outlived the wait is ended and collected, so that it does not run on into
        // the next test.
        if (!status.ok()) {
            (void)started->terminate();
            (void)started->wait();
        }
        std::vector<RunLine> lines;
        for (auto& line : lines_of(read_file(output))) {
            RunLine run;
            // Only a line with all five fields counts; a helper that died half-way therefore shows
            // up in the count below.
            if (std::sscanf(line.c_str(), "ran=%d uid=%ld exit=%d admin=%d user=%d", &run.ran, &run.uid, &run.exit,
                    &run.admin, &run.user)
                == 5)
                lines.push_back(run);
        }
        EXPECT_EQ(lines.size(), size_t(runs)) << read_file(output) << read_file(errors);
        return lines;
    }
    RunLine call_once(const Account& account, const std::string& program, std::string folder = "")
    {
        auto lines = call(account.name, account.password, program, 1, folder);
        // Without a line the defaults are returned, so the caller's expectations fail instead of
        // reading past an empty list.
        return lines.empty() ? RunLine {} : lines[0];
    }

    std::vector<std::string> pam_steps() { return lines_of(read_file(m_record)); }
    std::string error_log() { return read_file(machine().install_root() + "/Data/Error.log"); }
    std::string caller_errors() { return read_file(m_dir + "/caller.err"); }

    // Fills the tray buffer with a pattern: session 99, flags 9 and 9, reserved bytes i ^ 0x5A.
    void fill_tray()
    {
        // Opened as a raw mapping because the test must also fill the bytes for which it uses no
        // setter of TrayBuffer.
        auto raw = platform::SharedMapping::open(kernel_object_name(kTrayBufferName, KernelObjectKind::FileMapping),
            platform::OpenMode::OpenExisting, kTrayBufferSize, platform::Access::ReadWrite);
        ASSERT_TRUE(raw.ok()) << raw.error().message;
        auto view = raw->writable_bytes();
        for (size_t i = 0; i < kTrayBufferSize; ++i)
            view[i] = std::byte(i ^ 0x5A);
        // These overwrite the first 12 bytes of the pattern. A flag of 9 is neither 0 nor 1, so a
        // probe that wrote nothing cannot pass for one that did.
        const int32_t fields[] = { 99, 9, 9 };
        std::memcpy(view.data(), fields, sizeof fields);
    }
    void expect_reserved_bytes_kept()
    {
        // Starts after the three 4-byte fields; byte 12, for example, must still be 0x0C ^ 0x5A =
        // 0x56. The tests call m_tray.Read() before this.
        for (size_t i = 12; i < kTrayBufferSize; ++i)
            ASSERT_EQ(m_tray.Copy()[i], std::byte(i ^ 0x5A)) << "reserved byte " << i;
    }

    std::string m_pam_wrapper;
    std::string m_nss_wrapper;
    std::string m_dir;
    std::string m_record;
    TrayBuffer m_tray;
};

// Turns "uid 47001" into uid = 47001 and "env HOME=/x" into env:HOME = /x, so variables cannot
// collide with the other facts. A value keeps any further "=" because only the first one splits.
std::map<std::string, std::string> witness_of(const std::string& home)
{
    std::map<std::string, std::string> facts;
    for (auto& line : lines_of(read_file(home + "/witness"))) {
        auto space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "env") {
            auto equals = value.find('=');
            facts["env:" + value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            facts[key] = value;
        }
    }
    return facts;
}

TEST_F(RunAsUserTest, TheRightPasswordRunsTheProgramAsTheAccountWithItsOwnEnvironmentInTheCallersFolderAndSession)
{
    RunLine run = call_once(kNeither, account_program("logon_witness"));
    EXPECT_EQ(run.ran, 1);
    EXPECT_EQ(run.uid, long(kNeither.uid));
    EXPECT_EQ(run.exit, 0);

    auto facts = witness_of(home_of(kNeither));
    ASSERT_FALSE(facts.empty()) << "the program did not run: " << caller_errors();
    EXPECT_EQ(facts["uid"], "47001");
    EXPECT_EQ(facts["gid"], "47001");
    // The primary group and "extra", in the sorted order the helper writes.
    EXPECT_EQ(facts["groups"], "47001 47102");
    EXPECT_EQ(facts["folder"], m_dir);
    EXPECT_EQ(facts["session"], std::to_string(kCallerSession));

    // PAM's variables (pam_matrix's CRED from the credentials and HOMEDIR
    // from the session), the account's and the machine root; nothing else
    // of the caller's.
    std::set<std::string> names;
    // Collected as a set and compared whole, so an unexpected variable fails the test just as a
    // missing one does.
    for (auto& [key, value] : facts) {
        if (key.rfind("env:", 0) == 0)
            names.insert(key.substr(4));
    }
    EXPECT_EQ(names, (std::set<std::string> { "CRED", "HOME", "HOMEDIR", "KOVRA_MACHINE_ROOT", "LOGNAME", "PATH", "SHELL", "USER" }));
    EXPECT_EQ(facts["env:HOME"], home_of(kNeither));
    EXPECT_EQ(facts["env:USER"], "alice");
    EXPECT_EQ(facts["env:LOGNAME"], "alice");
    EXPECT_EQ(facts["env:SHELL"], "/bin/sh");
    // pam_matrix sets this value itself, and it is not the home in the passwd file;
    // account_environment replaces HOME but lets HOMEDIR through.
    EXPECT_EQ(facts["env:HOMEDIR"], "/home/alice");
    EXPECT_EQ(facts["env:KOVRA_MACHINE_ROOT"], machine().root());

    // The whole log-on, and its end after the program ended.
    EXPECT_EQ(pam_steps(), (std::vector<std::string> { "auth alice", "open_session alice", "close_session alice" }));

    // The password is in no environment, log line or output.
    EXPECT_EQ(read_file(home_of(kNeither) + "/witness").find(kNeither.password), std::string::npos);
    // An empty log passes as well: the point is only that the password is not in it.
    EXPECT_EQ(error_log().find(kNeither.password), std::string::npos);
    EXPECT_EQ(caller_errors().find(kNeither.password), std::string::npos);
}

TEST_F(RunAsUserTest, AFolderTheAccountCannotEnterGivesItsHomeFolderAndIsLoggedOncePerProcess)
{
    const std::string private_folder = m_dir + "/root-only";
    // Belongs to root with mode 0700, so alice may not enter it although the helper can start
    // there.
    ASSERT_EQ(::mkdir(private_folder.c_str(), 0700), 0);
    // Both runs happen in one helper process, since the flag that silences the second message
    // lasts as long as the process.
    auto lines = call(kNeither.name, kNeither.password, account_program("logon_witness"), 2, private_folder);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].ran, 1);
    EXPECT_EQ(lines[1].ran, 1);
    // The second run has overwritten the first one's witness, so this shows that the fallback
    // still works when it is no longer logged.
    EXPECT_EQ(witness_of(home_of(kNeither))["folder"], home_of(kNeither));

    std::string log = error_log();
    size_t told = 0;
    for (auto& line : lines_of(log)) {
        if (line.find("may not enter the folder " + private_folder) != std::string::npos)
            ++told;
    }
    EXPECT_EQ(told, 1u) << log;
}

TEST_F(RunAsUserTest, TheProbeWritesWhatRootDecidesForEveryMembershipAndKeepsTheReservedBytes)
{
    struct Case {
        const Account* account;
        int administrator;
        int user;
    };
    const Case cases[] = {
        { &kAdministrator, 1, 0 },
        { &kUser, 0, 1 },
        { &kNeither, 0, 0 },
        { &kBoth, 1, 1 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account->name);
        // Refilled for each account, so that flags left by the previous case cannot satisfy this
        // one.
        fill_tray();
        RunLine run = call_once(*c.account, probe());
        EXPECT_EQ(run.ran, 1);
        EXPECT_EQ(run.exit, 0);
        // run.admin and run.user are the helper's own decision as root, the flags below are what
        // the probe wrote as the account; both have to match the table.
        EXPECT_EQ(run.admin, c.administrator);
        EXPECT_EQ(run.user, c.user);
        m_tray.Read();
        EXPECT_EQ(m_tray.AdministratorFlag(), c.administrator);
        EXPECT_EQ(m_tray.UserFlag(), c.user);
        EXPECT_EQ(m_tray.SessionId(), int32_t(kCallerSession));
        expect_reserved_bytes_kept();
    }
}

// Replaces the whole profile text, so the group numbers are gone and the groups are looked up by
// names that the test's group file does not contain.
class RunAsUserWithoutGroupsTest : public RunAsUserTest {
protected:
    std::string profile_text() const override
    {
        return "kovra_administrators_group = KOVRA Administrators\nkovra_users_group = KOVRA Users\n";
    }
};

TEST_F(RunAsUserWithoutGroupsTest, GroupsThatDoNotExistMakeNoMemberOnEitherSide)
{
    fill_tray();
    // dora is in both numbered groups, which must not count under this profile. The expected 0
    // differs from the -1 the helper prints when the membership cannot be determined.
    RunLine run = call_once(kBoth, probe());
    EXPECT_EQ(run.ran, 1);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(run.admin, 0);
    EXPECT_EQ(run.user, 0);
    m_tray.Read();
    EXPECT_EQ(m_tray.AdministratorFlag(), 0);
    EXPECT_EQ(m_tray.UserFlag(), 0);
    expect_reserved_bytes_kept();
}

TEST_F(RunAsUserTest, AProgramOfTheAccountThatForgesTheBufferChangesNothingRootDecides)
{
    fill_tray();
    RunLine run = call_once(kNeither, account_program("tray_forger"));
    EXPECT_EQ(run.ran, 1);
    EXPECT_EQ(run.exit, 0);
    m_tray.Read();
    // Checked first: had the forger failed to write, the two expectations below would prove
    // nothing.
    ASSERT_EQ(m_tray.AdministratorFlag(), 1) << "the forger did not write";
    EXPECT_EQ(run.admin, 0);
    EXPECT_EQ(run.user, 0);
}

TEST_F(RunAsUserTest, AWrongPasswordStartsNothing)
{
    // Only the password differs from alice's, so the refusal cannot come from an unknown account.
    RunLine run = call_once({ kNeither.name, kNeither.uid, "not-the-password" }, account_program("logon_witness"));
    EXPECT_EQ(run.ran, 0);
    // The helper prints -1 for an empty uid and an empty exit status: the run ended before either
    // was set.
    EXPECT_EQ(run.uid, -1);
    EXPECT_EQ(run.exit, -1);
    EXPECT_FALSE(std::filesystem::exists(home_of(kNeither) + "/witness"));
    // The attempt is recorded before pam_matrix refuses it, and no session is opened.
    EXPECT_EQ(pam_steps(), (std::vector<std::string> { "auth alice" }));
}

TEST_F(RunAsUserTest, AMissingProgramIsFalseAndTheSessionIsClosed)
{
    // The path is absolute and short enough to pass the first checks, so the failure comes only at
    // the start of the program, after the log-on. That is why the uid is known while the exit
    // status is not.
    RunLine run = call_once(kNeither, machine().bin_dir() + "/no-such-program");
    EXPECT_EQ(run.ran, 0);
    EXPECT_EQ(run.uid, long(kNeither.uid));
    EXPECT_EQ(run.exit, -1);
    EXPECT_EQ(pam_steps(), (std::vector<std::string> { "auth alice", "open_session alice", "close_session alice" }));
}

TEST_F(RunAsUserTest, ATextOneByteOverItsLimitIsRefusedBeforePamIsAsked)
{
    struct Case {
        const char* what;
        std::string account;
        std::string password;
        std::string program;
        // Whether PAM is expected to be reached, read from its record and not from the outcome of
        // the run.
        bool asked;
    };
    const std::string witness = account_program("logon_witness");
    // A command line of exactly N bytes: the program's path padded with "/".
    auto padded = [&](size_t length) { return std::string(length - witness.size(), '/') + witness; };
    // Keeps the subtraction in `padded` from wrapping below zero. A path of 59 bytes, for example,
    // gets 200 slashes to reach 259; extra leading slashes still name the same file.
    ASSERT_LT(witness.size(), kMaxRunAsCommandLine);
    const Case cases[] = {
        { "account at the limit", std::string(kMaxRunAsAccount, 'x'), "pw", witness, true },
        { "account over it", std::string(kMaxRunAsAccount + 1, 'x'), "pw", witness, false },
        { "password at the limit", kNeither.name, std::string(kMaxRunAsPassword, 'p'), witness, true },
        { "password over it", kNeither.name, std::string(kMaxRunAsPassword + 1, 'p'), witness, false },
        { "command line at the limit", kNeither.name, kNeither.password, padded(kMaxRunAsCommandLine), true },
        { "command line over it", kNeither.name, kNeither.password, padded(kMaxRunAsCommandLine + 1), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(m_record.c_str());
        // The record was deleted just before, so the steps read below come from this case alone.
        auto lines = call(c.account, c.password, c.program);
        ASSERT_EQ(lines.size(), 1u);
        auto steps = pam_steps();
        EXPECT_EQ(!steps.empty(), c.asked);
        // Cases at the limit are not judged by `ran`: the long account and the long password are
        // wrong ones and fail in PAM, which is still asked.
        if (!c.asked) {
            EXPECT_EQ(lines[0].ran, 0);
        }
    }
}

class RunAsUserBoundTest : public RunAsUserTest {
protected:
    // 30 s of system time are 1.5 s of real time.
    std::string extra_profile() const override { return "time_scale = 20\n"; }
};

TEST_F(RunAsUserBoundTest, AProgramThatNeverEndsIsKilledAtTheBoundAndTheRunIsFalse)
{
    RunLine run = call_once(kNeither, account_program("logon_hang"));
    EXPECT_EQ(run.ran, 0);
    EXPECT_EQ(run.uid, long(kNeither.uid));
    // 128 + 9 = 137, taken from the wait after the kill; `ran` is false because the program did
    // not end by itself.
    EXPECT_EQ(run.exit, 128 + SIGKILL);
    const std::string pid_file = home_of(kNeither) + "/hang.pid";
    // The program may be killed before it has written its pid; then there is nothing to look up
    // and this check is left out.
    if (std::filesystem::exists(pid_file)) {
        pid_t pid = pid_t(std::atol(read_file(pid_file).c_str()));
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH also shows that
        // it was collected, since a zombie would still be found.
        EXPECT_TRUE(pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) << "the program still runs";
    }
    EXPECT_EQ(pam_steps(), (std::vector<std::string> { "auth alice", "open_session alice", "close_session alice" }));
}

// Built on MachineTest directly, because RunAsUserTest would open the tray buffer in its SetUp.
class LogOnProbeTest : public MachineTest { };

TEST_F(LogOnProbeTest, ABufferThatCannotBeOpenedIsLeftAloneAndTheProbeStillEnds)
{
    if (!running_as_root())
        GTEST_SKIP() << "starting the probe as another user needs root";
    // No root made the buffer, and an account may not make a machine-wide object.
    auto probe = ChildProcess::start(machine().bin_dir() + "/kovrau", {}, Identity { 47001, 47001, {} });
    int status = -1;
    ASSERT_TRUE(probe.has_ended(status));
    // The probe reports the failure on its error output only, and its exit status is 0 either way.
    EXPECT_EQ(status, 0);
    // OpenExisting, so that this check cannot itself create the buffer it looks for.
    auto opened = platform::SharedMapping::open(kernel_object_name(kTrayBufferName, KernelObjectKind::FileMapping),
        platform::OpenMode::OpenExisting, kTrayBufferSize, platform::Access::ReadOnly);
    EXPECT_FALSE(opened.ok()) << "the probe made the buffer";
}

} // namespace
