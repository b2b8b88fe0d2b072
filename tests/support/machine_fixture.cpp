/*
 * Builds a throwaway machine below the temp folder for one test and takes it apart again. The
 * constructor lays out the folders, links the programs and copies the registered state from the
 * shared template, points the machine root variable at the new root, and writes the profile last,
 * which reloads the process's view of the machine. Registration and the object broker run as child
 * processes from this machine's own BIN. The destructor works backwards: processes end first, then
 * the environment is restored, and the folders go last.
 */
#include "tests/support/machine_fixture.h"

#include "tests/support/child_process.h"
#include "tests/support/machine_template.h"
#include "tests/support/wait_and_read.h"

#include "platform/file_names.h"
#include "platform/machine.h"
#include "platform/process_snapshot.h"
#include "platform/profile.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kov::testing {

namespace {

std::string make_temp_dir(const std::string& parent, const std::string& stem)
{
    // mkdtemp replaces the six X in place, so it gets a writable copy ending in NUL. The folder
    // starts with mode 0700; 0755 lets the processes of other users enter it. An empty result
    // means failure, for the caller to judge.
    std::string pattern = parent + "/" + stem + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return {};
    ::chmod(buffer.data(), 0755);
    return buffer.data();
}

void reload_process_state()
{
    platform::reload_machine_for_testing();
    platform::reload_profile_for_testing();
}

// Copies a machine's state folder with its files' and folders' modes (the
// users folder is sticky and open to all); SQLite's shared-memory index is
// left behind, the next opener builds its own.
void copy_folder(const std::string& from, const std::string& to)
{
    // Each mode is set after the entry's content is in place, so a folder without write permission
    // can still be filled, and the umask has no say in the result. lstat does not follow links, so
    // symbolic links, sockets and pipes fall through to the skip. A "-wal" file is copied, since
    // it may hold commits not yet in the database file.
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        const std::string target = to + "/" + name;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            throw std::runtime_error("cannot read " + entry.path().string());
        if (S_ISDIR(st.st_mode)) {
            fs::create_directory(target);
            copy_folder(entry.path(), target);
        } else if (S_ISREG(st.st_mode) && !name.ends_with("-shm")) {
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        } else {
            continue;
        }
        ::chmod(target.c_str(), st.st_mode & 07777);
    }
}

// The modules were registered at their paths in the template's BIN; this
// machine's registry names them in its own BIN, so that a test that changes
// a module there changes what the runtime loads.
void retarget_registered_paths(const std::string& database, const std::string& from_bin, const std::string& to_bin)
{
    sqlite3* db = nullptr;
    // Takes the message before closing, because the text belongs to the connection. It always
    // throws, so the code after each check can rely on success.
    auto fail = [&](const std::string& what) {
        std::string detail = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot " + what + " in " + database + ": " + detail);
    };
    // Without the create flag a missing registry is an error, not a new empty database.
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        fail("open the registry");
    sqlite3_busy_timeout(db, 30000);
    // Takes the write lock before reading, so no other writer can change the rows between the
    // select and the updates.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("begin a transaction");

    // Texts are stored as bytes, with or without their NUL.
    std::vector<std::pair<sqlite3_int64, std::string>> changed;
    sqlite3_stmt* select = nullptr;
    // instr counts from 1, so "= 1" keeps only values that begin with the old BIN, not those that
    // mention it further on.
    if (sqlite3_prepare_v2(db, "SELECT id, data FROM key_values WHERE type IN (1, 2) AND instr(data, ?1) = 1", -1,
            &select, nullptr) != SQLITE_OK)
        fail("read the registered paths");
    sqlite3_bind_blob(select, 1, from_bin.data(), int(from_bin.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW) {
        auto bytes = static_cast<const char*>(sqlite3_column_blob(select, 1));
        // The explicit length keeps a trailing NUL. With from_bin "/t/a/BIN" and to_bin
        // "/t/b/BIN", "/t/a/BIN/x.so" becomes "/t/b/BIN/x.so", and whatever follows the prefix
        // stays byte for byte.
        std::string data(bytes, size_t(sqlite3_column_bytes(select, 1)));
        changed.emplace_back(sqlite3_column_int64(select, 0), to_bin + data.substr(from_bin.size()));
    }
    sqlite3_finalize(select);

    sqlite3_stmt* update = nullptr;
    if (sqlite3_prepare_v2(db, "UPDATE key_values SET data = ?1 WHERE id = ?2", -1, &update, nullptr) != SQLITE_OK)
        fail("change the registered paths");
    // The updates run after the select is finalized, so no row changes under a running scan.
    for (const auto& [id, data] : changed) {
        sqlite3_bind_blob(update, 1, data.data(), int(data.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(update, 2, id);
        if (sqlite3_step(update) != SQLITE_DONE)
            fail("change a registered path");
        // A statement that has been stepped must be reset before new values can be bound.
        sqlite3_reset(update);
    }
    sqlite3_finalize(update);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("commit the registered paths");
    sqlite3_close(db);
}

} // namespace

bool running_as_root() { return ::geteuid() == 0; }

std::string helper_path(const std::string& name)
{
    return MachineTemplate::get().helper_dir() + "/" + name;
}

std::string test_module_path(const std::string& name)
{
    return MachineTemplate::get().module_dir() + "/" + platform::module_file_name(name);
}

TestMachine::TestMachine(const std::string& profile_text)
{
    const char* tmp = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    m_root = make_temp_dir(tmp && *tmp ? tmp : "/tmp", "kovra-machine-");
    if (m_root.empty())
        throw std::runtime_error("cannot make a machine root");

    fs::create_directories(m_root + "/var/lib/kovra");
    fs::create_directories(m_root + "/opt/kovra/BIN");
    fs::create_directories(m_root + "/run");
    // run/ on tmpfs where possible, as on a real machine.
    if (fs::is_directory("/dev/shm"))
        m_runtime_backing = make_temp_dir("/dev/shm", "kovra-run-");
    if (!m_runtime_backing.empty())
        fs::create_directory_symlink(m_runtime_backing, m_root + "/run/kovra");
    else
        fs::create_directories(m_root + "/run/kovra");
    for (auto dir : { "/var", "/var/lib", "/var/lib/kovra", "/opt", "/opt/kovra", "/opt/kovra/BIN", "/run" })
        ::chmod((m_root + dir).c_str(), 0755);

    const auto& from = MachineTemplate::get();
    link_built_programs(from);
    copy_registered_state(from);

    // The value is copied because the setenv below may invalidate the pointer. The flag tells a
    // variable that was unset from one set to an empty text, so the destructor can restore either.
    if (const char* previous = std::getenv(platform::kMachineRootVariable)) {
        m_previous_root = previous;
        m_had_previous_root = true;
    }
    ::setenv(platform::kMachineRootVariable, m_root.c_str(), 1);
    write_profile(profile_text);
}

TestMachine::~TestMachine()
{
    stop_object_broker();
    end_leftover_processes();
    if (m_had_previous_root)
        ::setenv(platform::kMachineRootVariable, m_previous_root.c_str(), 1);
    else
        ::unsetenv(platform::kMachineRootVariable);
    reload_process_state();

    std::error_code ec;
    if (std::getenv("KOVRA_KEEP_TEST_MACHINE"))
        return;
    // Removed on its own: remove_all on the root deletes the run/kovra link but does not follow
    // it.
    if (!m_runtime_backing.empty())
        fs::remove_all(m_runtime_backing, ec);
    fs::remove_all(m_root, ec);
}

void TestMachine::end_leftover_processes()
{
    // What a test leaves running (a service or detached program after a
    // failed check, or a forked copy stuck before its exec) would outlive
    // it and keep the test's output open, so that ctest waits for it.
    std::set<pid_t> ended;
    // Success needs a snapshot that is already empty, so after a process is ended at least one
    // more round confirms that it has gone. A process may show up in several rounds; the set of
    // pids keeps its message to one. A snapshot that cannot be read stops the waiting.
    bool gone = eventually(
        [&] {
            auto left = platform::process_snapshot();
            if (!left.ok())
                return true;
            for (const auto& process : *left) {
                if (platform::terminate_process(process).ok() && ended.insert(process.pid).second)
                    std::fprintf(stderr, "test machine: ended %s (%d), still running at the end of the test\n",
                        process.name.c_str(), int(process.pid));
            }
            return left->empty();
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    if (!gone)
        std::fprintf(stderr, "test machine: processes of %s did not end\n", m_root.c_str());
}

void TestMachine::start_object_broker()
{
    if (m_broker)
        return;
    // Reading the first line blocks until the broker reports "ready", so a test can use it as soon
    // as this returns. It is kept in m_broker only after that.
    auto broker = ChildProcess::start(bin_dir() + "/kovobjd", { "--foreground" });
    if (!broker.started() || broker.read_line() != "ready")
        throw std::runtime_error("the object broker of " + m_root + " did not start");
    m_broker = std::make_unique<ChildProcess>(std::move(broker));
}

void TestMachine::stop_object_broker()
{
    if (!m_broker)
        return;
    m_broker->end();
    m_broker.reset();
}

void TestMachine::write_profile(const std::string& text)
{
    std::string path = state_dir() + "/profile";
    {
        // The inner block closes the stream, so the whole text is in the file before the reload
        // reads it.
        std::ofstream out(path, std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), 0644);
    reload_process_state();
}

void TestMachine::link_built_programs(const MachineTemplate& from)
{
    // Hard links (copies where linking fails) keep each program's own path
    // inside this machine's BIN, and its libraries beside it.
    for (const auto& entry : fs::directory_iterator(from.machine_bin_dir())) {
        const auto& source = entry.path();
        if (!link_or_copy(source, bin_dir() + "/" + source.filename().string()))
            throw std::runtime_error("cannot put " + source.string() + " into " + bin_dir());
    }
}

void TestMachine::copy_registered_state(const MachineTemplate& from)
{
    copy_folder(from.machine_state_dir(), state_dir());
    // The template registers its modules under a temporary folder name and is renamed afterwards,
    // so the registry's paths begin with the recorded BIN, not the template's present one. The
    // record is empty when nothing was registered.
    if (!from.registered_bin_dir().empty())
        retarget_registered_paths(state_dir() + "/registry.db", from.registered_bin_dir(), bin_dir());
}

bool TestMachine::run_registration(const std::vector<std::string>& arguments)
{
    auto child = ChildProcess::start(bin_dir() + "/kovregsvr", arguments);
    return child.started() && child.wait() == 0;
}

std::string TestMachine::register_module(const std::string& name)
{
    register_modules({ name });
    return bin_dir() + "/" + platform::module_file_name(name);
}

void TestMachine::unregister_module(const std::string& name) { unregister_modules({ name }); }

void TestMachine::install_data_files()
{
    std::ifstream list(KOVRA_DATA_FILE_LIST);
    ASSERT_TRUE(list) << "no list of data files: " << KOVRA_DATA_FILE_LIST;
    std::string line;
    while (std::getline(list, line)) {
        // Each line is a folder below the installation root, a tab and a source file:
        // "share<tab>/b/y.txt" goes to share/y.txt. Lines without a tab are skipped.
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        fs::path folder = fs::path(install_root()) / line.substr(0, tab);
        fs::path source = line.substr(tab + 1);
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Overwrites the error code of create_directories, but a folder that could not be made
        // fails the copy too.
        fs::copy_file(source, folder / source.filename(), fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << "cannot install " << source << " into " << folder << ": " << ec.message();
    }
}

void TestMachine::register_modules(const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    const std::string built = MachineTemplate::get().module_dir();
    std::vector<std::string> paths;
    for (const auto& name : names) {
        const std::string file = platform::module_file_name(name);
        const std::string companion = name + "_ui" + platform::kModuleSuffix;
        paths.push_back(bin_dir() + "/" + file);
        for (const auto& [from, to] :
            { std::pair { built + "/" + file, paths.back() }, { built + "/" + companion, bin_dir() + "/" + companion } }) {
            // A file absent from the test modules is no error: the module may already be in BIN
            // from the template, and not every module has a companion.
            if (fs::exists(from) && !link_or_copy(from, to))
                ADD_FAILURE() << "cannot put " << from << " into " << bin_dir();
        }
    }
    if (!run_registration(paths))
        ADD_FAILURE() << "registering " << ::testing::PrintToString(paths) << " failed";
}

void TestMachine::unregister_modules(const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    std::vector<std::string> arguments { "-u" };
    for (const auto& name : names)
        arguments.push_back(bin_dir() + "/" + platform::module_file_name(name));
    if (!run_registration(arguments))
        ADD_FAILURE() << "unregistering " << ::testing::PrintToString(arguments) << " failed";
}

void MachineTest::SetUp()
{
    // profile_text() is virtual; called here and not in a constructor, it reaches the override of
    // the derived fixture.
    m_machine = std::make_unique<TestMachine>(profile_text());
}

void MachineTest::TearDown()
{
    m_machine.reset();
}

} // namespace kov::testing
