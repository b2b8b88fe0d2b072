#include "tests/support/machine_template.h"

#include "tests/support/child_process.h"

#include "platform/file_names.h"
#include "platform/machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kov::testing {

namespace {

const char kRegistrationProgram[] = "kovregsvr";
const char kSharedLibraryPrefix[] = "lib";
const char kCompanionSuffix[] = "_ui.so";
const char kUnfinishedMark[] = "new-";
const char kRegisteredBinFile[] = "registered-bin";

// The build's folders the template copies, and where they go in it.
struct BuildFolder {
    const char* built;
    const char* copied;
};
const BuildFolder kBuildFolders[] = {
    { KOVRA_BUILD_BIN_DIR, "bin" },
    { KOVRA_TEST_HELPER_DIR, "tests/helpers" },
    { KOVRA_TEST_MODULE_DIR, "tests/modules" },
};

uint64_t fnv1a(std::string_view bytes, uint64_t hash = 14695981039346656037ull)
{
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hex(uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

std::string temp_parent()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// "kovra-template-UID-BUILD-": the names of this build's templates begin so.
std::string name_stem()
{
    return "kovra-template-" + std::to_string(::geteuid()) + "-" + hex(fnv1a(KOVRA_BUILD_BIN_DIR)) + "-";
}

std::vector<fs::path> regular_files(const std::string& folder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.is_regular_file(ec))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Changes whenever a rebuild replaces or adds a file the template copies.
std::string build_fingerprint()
{
    uint64_t hash = fnv1a("");
    for (const auto& folder : kBuildFolders) {
        hash = fnv1a(folder.copied, hash);
        for (const auto& file : regular_files(folder.built)) {
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0)
                continue;
            hash = fnv1a(file.filename().string(), hash);
            for (uint64_t number : { uint64_t(st.st_size), uint64_t(st.st_ino), uint64_t(st.st_mtim.tv_sec),
                     uint64_t(st.st_mtim.tv_nsec) })
                hash = fnv1a(std::string_view(reinterpret_cast<const char*>(&number), sizeof number), hash);
        }
    }
    return hex(hash);
}

// A folder under a shared TMPDIR is only used when this user made it and
// nobody else may write into it.
bool is_ours(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void make_folder(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || ::chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make the folder " + path);
}

// Registered only when a test asks (TestMachine::register_module): with the
// web-server control registered, every engine a test runs would start a web
// server on the default port and wait for it.
bool registered_on_request(const std::string& file)
{
    return file == platform::module_file_name(platform::kWebServiceModule);
}

bool is_module_file(const std::string& file)
{
    auto ends_with = [&](std::string_view suffix) {
        return file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // The shared libraries (libkovplatform.so, libkovui.so) are no modules; modules have no "lib" prefix.
    return ends_with(platform::kModuleSuffix) && !ends_with(kCompanionSuffix) && file.rfind(kSharedLibraryPrefix, 0) != 0;
}

// False when nothing was built to register.
bool register_modules(const std::string& machine_root, const std::string& bin)
{
    const std::string program = bin + "/" + kRegistrationProgram;
    std::vector<std::string> arguments { std::string(platform::kMachineRootVariable) + "=" + machine_root, program };
    for (const auto& file : regular_files(bin)) {
        if (is_module_file(file.filename().string()) && !registered_on_request(file.filename().string()))
            arguments.push_back(file.string());
    }
    if (arguments.size() == 2 || !fs::exists(program))
        return false;
    auto child = ChildProcess::start("/usr/bin/env", arguments);
    std::string output = child.output();
    if (!child.started() || child.wait() != 0)
        throw std::runtime_error("cannot register the built modules in the machine template: " + output);
    return true;
}

void fill(const std::string& root)
{
    for (const auto& folder : kBuildFolders) {
        const std::string copied = root + "/" + folder.copied;
        make_folder(copied);
        for (const auto& file : regular_files(folder.built)) {
            if (!link_or_copy(file.string(), copied + "/" + file.filename().string()))
                throw std::runtime_error("cannot copy " + file.string() + " into " + copied);
        }
    }

    const std::string machine = root + "/machine";
    for (auto folder : { "/var/lib/kovra", "/opt/kovra/BIN", "/run/kovra" })
        make_folder(machine + folder);
    const std::string profile = machine + "/var/lib/kovra/profile";
    if (FILE* file = std::fopen(profile.c_str(), "w"))
        std::fclose(file);
    ::chmod(profile.c_str(), 0644);
    const std::string bin = machine + "/opt/kovra/BIN";
    for (const auto& file : regular_files(root + "/bin"))
        link_or_copy(file.string(), bin + "/" + file.filename().string());
    // The registry names the BIN of the folder's unfinished name.
    FILE* file = nullptr;
    if (register_modules(machine, bin) && (file = std::fopen((root + "/" + kRegisteredBinFile).c_str(), "w"))) {
        std::fputs(bin.c_str(), file);
        std::fclose(file);
    }
    // The profile is each test machine's own.
    ::unlink(profile.c_str());
}

std::vector<std::string> templates_of_this_build()
{
    std::vector<std::string> found;
    const std::string stem = name_stem();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_parent(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, stem.size(), stem) == 0 && is_ours(entry.path().string()))
            found.push_back(entry.path().string());
    }
    return found;
}

} // namespace

bool link_or_copy(const std::string& from, const std::string& to)
{
    if (::link(from.c_str(), to.c_str()) == 0 || errno == EEXIST)
        return true;
    struct stat st {};
    std::error_code ec;
    return ::stat(from.c_str(), &st) == 0 && fs::copy_file(from, to, ec) && ::chmod(to.c_str(), st.st_mode & 07777) == 0;
}

std::string MachineTemplate::make()
{
    const std::string stem = name_stem();
    const std::string wanted = temp_parent() + "/" + stem + build_fingerprint();
    if (is_ours(wanted))
        return wanted;

    std::string pattern = temp_parent() + "/" + stem + kUnfinishedMark + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a machine template below " + temp_parent());
    const std::string unfinished = pattern;
    std::error_code ec;
    try {
        ::chmod(unfinished.c_str(), 0755);
        fill(unfinished);
    } catch (...) {
        fs::remove_all(unfinished, ec);
        throw;
    }
    // Published whole: a test program that made the same template at the
    // same time keeps the first one.
    if (::rename(unfinished.c_str(), wanted.c_str()) != 0)
        fs::remove_all(unfinished, ec);
    if (!is_ours(wanted))
        throw std::runtime_error("cannot publish the machine template " + wanted);

    // Templates of earlier builds go; unfinished ones (shorter names) may
    // belong to a test program making one right now.
    for (const auto& old : templates_of_this_build()) {
        if (old != wanted && old.size() == wanted.size())
            fs::remove_all(old, ec);
    }
    return wanted;
}

MachineTemplate::MachineTemplate(std::string root)
    : m_root(std::move(root))
{
    if (FILE* file = std::fopen((m_root + "/" + kRegisteredBinFile).c_str(), "r")) {
        char path[4096];
        size_t length = std::fread(path, 1, sizeof path, file);
        std::fclose(file);
        m_registered_bin_dir.assign(path, length);
    }
}

const MachineTemplate& MachineTemplate::get()
{
    static const MachineTemplate instance(make());
    return instance;
}

void MachineTemplate::remove_all()
{
    std::error_code ec;
    for (const auto& found : templates_of_this_build())
        fs::remove_all(found, ec);
}

} // namespace kov::testing
