#include "platform/object_file.h"

#include "platform/object_name.h"
#include "platform/process_stamp.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// The header: the description at 0, the kind's state at kStateOffset, holder
// records from kHoldersOffset to its end; a mapping's data follows it.
constexpr char kMagic[8] = { 'K', 'O', 'V', 'R', 'A', 'O', 'B', 'J' };
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kStateOffset = 512;
constexpr size_t kHoldersOffset = kStateOffset + ObjectHandle::kStateSize;
constexpr size_t kMinHeaderSize = 4096;
constexpr size_t kMaxHeaderSize = 65536;

struct FileHeader {
    char magic[8];
    uint32_t version;
    uint32_t kind;
    uint32_t header_size;
    uint32_t name_length;
    uint64_t data_size;
    char boot_id[48];
    char name[kMaxObjectNameLength + 4];
};
static_assert(sizeof(FileHeader) <= kStateOffset);

struct HolderRecord {
    int32_t pid;
    uint32_t reserved;
    uint64_t start_time;
};

size_t header_size_here()
{
    long page = ::sysconf(_SC_PAGESIZE);
    return page > long(kMinHeaderSize) ? size_t(page) : kMinHeaderSize;
}

Error denied(std::string_view name) { return make_error(ErrorCode::AccessDenied, "no access to object \"" + std::string(name) + "\""); }

FileHeader& header_of(uint8_t* header) { return *reinterpret_cast<FileHeader*>(header); }

HolderRecord* holders_of(uint8_t* header) { return reinterpret_cast<HolderRecord*>(header + kHoldersOffset); }

size_t holder_capacity(size_t header_size) { return (header_size - kHoldersOffset) / sizeof(HolderRecord); }

// Clears the records of ended processes; returns how many holders still run.
size_t sweep_holders(uint8_t* header, size_t header_size)
{
    size_t running = 0;
    auto* holders = holders_of(header);
    for (size_t i = 0; i < holder_capacity(header_size); ++i) {
        if (holders[i].pid == 0)
            continue;
        if (process_is_running({ holders[i].pid, holders[i].start_time }))
            ++running;
        else
            holders[i] = HolderRecord {};
    }
    return running;
}

Result<int> add_holder(uint8_t* header, size_t header_size, std::string_view name)
{
    auto self = current_process_stamp();
    auto* holders = holders_of(header);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < holder_capacity(header_size); ++i) {
            if (holders[i].pid == 0) {
                holders[i] = HolderRecord { int32_t(self.pid), 0, self.start_time };
                return int(i);
            }
        }
        sweep_holders(header, header_size);
    }
    return make_error(ErrorCode::Busy, "too many processes hold object \"" + std::string(name) + "\"");
}

// Lays a fresh object into `fd` (a new file, or a stale one started afresh)
// and records the caller as its holder. The magic goes in last, so a
// creator that dies half-way leaves a file that reads as stale.
Result<ObjectFile> lay_out_object(int fd, std::string_view key, const ObjectRequest& request)
{
    size_t header_size = header_size_here();
    uint64_t data_size = request.kind == ObjectKind::Mapping ? request.data_size : 0;
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(header_size + data_size)) != 0)
        return Error::from_errno("size object \"" + std::string(request.name) + "\"");
    void* view = ::mmap(nullptr, header_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return Error::from_errno("map object \"" + std::string(request.name) + "\"");
    auto* header = static_cast<uint8_t*>(view);
    auto& description = header_of(header);
    description.version = kFormatVersion;
    description.kind = uint32_t(request.kind);
    description.header_size = uint32_t(header_size);
    description.name_length = uint32_t(key.size());
    description.data_size = data_size;
    std::strncpy(description.boot_id, current_boot_id().c_str(), sizeof description.boot_id - 1);
    std::memcpy(description.name, key.data(), key.size());
    if (request.initialise)
        request.initialise(header + kStateOffset);
    auto slot = add_holder(header, header_size, request.name);
    if (!slot) {
        ::munmap(header, header_size);
        return slot.error();
    }
    std::atomic_thread_fence(std::memory_order_release);
    std::memcpy(description.magic, kMagic, sizeof kMagic);
    return ObjectFile { fd, header, header_size, data_size, *slot, true };
}

enum class FileState { Live, Stale };

// Reads an existing object file. Anything that is not a complete object of
// this boot with a running holder is stale.
Result<FileState> inspect_object(int fd, std::string_view key, const ObjectRequest& request, ObjectFile& out)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Error::from_errno("inspect object \"" + std::string(request.name) + "\"");
    if (!S_ISREG(st.st_mode))
        return make_error(ErrorCode::Io, "object \"" + std::string(request.name) + "\" is not a file");
    FileHeader description {};
    if (st.st_size < off_t(kMinHeaderSize) || ::pread(fd, &description, sizeof description, 0) != ssize_t(sizeof description))
        return FileState::Stale;
    size_t header_size = description.header_size;
    if (std::memcmp(description.magic, kMagic, sizeof kMagic) != 0 || description.version != kFormatVersion
        || header_size < kMinHeaderSize || header_size > kMaxHeaderSize || header_size % size_t(::sysconf(_SC_PAGESIZE)) != 0
        || description.kind < uint32_t(ObjectKind::Event) || description.kind > uint32_t(ObjectKind::Mapping)
        || description.name_length > kMaxObjectNameLength || description.data_size > kMaxMappingSize
        || (description.kind == uint32_t(ObjectKind::Mapping)) != (description.data_size != 0)
        || uint64_t(st.st_size) < header_size + description.data_size)
        return FileState::Stale;
    description.boot_id[sizeof description.boot_id - 1] = '\0';
    if (current_boot_id() != description.boot_id)
        return FileState::Stale;
    if (std::string_view(description.name, description.name_length) != key)
        return make_error(ErrorCode::Io, "object \"" + std::string(request.name) + "\" collides with another name");

    void* view = ::mmap(nullptr, header_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED)
        return Error::from_errno("map object \"" + std::string(request.name) + "\"");
    auto* header = static_cast<uint8_t*>(view);
    if (sweep_holders(header, header_size) == 0) {
        ::munmap(header, header_size);
        return FileState::Stale;
    }
    if (description.kind != uint32_t(request.kind)) {
        ::munmap(header, header_size);
        return make_error(ErrorCode::InvalidArgument, "\"" + std::string(request.name) + "\" names another kind of object");
    }
    auto slot = add_holder(header, header_size, request.name);
    if (!slot) {
        ::munmap(header, header_size);
        return slot.error();
    }
    out = ObjectFile { fd, header, header_size, description.data_size, *slot, false };
    return FileState::Live;
}

} // namespace

std::string object_file_name(std::string_view key)
{
    // FNV-1a; the full name in the header settles any collision.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void* object_state(const ObjectFile& file) { return file.header + kStateOffset; }

bool release_holder(const ObjectFile& file)
{
    holders_of(file.header)[file.holder_slot] = HolderRecord {};
    return sweep_holders(file.header, file.header_size) == 0;
}

Result<ObjectFile> open_object_file(int folder_fd, const std::string& file_name, std::string_view key, const ObjectRequest& request)
{
    const mode_t mode = request.grant == Grant::InteractiveUsers ? 0666 : 0600;
    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd fd(::openat(folder_fd, file_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.valid()) {
            if (errno == EACCES || errno == EPERM)
                return denied(request.name);
            if (errno != ENOENT)
                return Error::from_errno("open object \"" + std::string(request.name) + "\"");
            if (request.mode == OpenMode::OpenExisting)
                return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\"");

            UniqueFd made(::openat(folder_fd, file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
            if (!made.valid()) {
                if (errno == EEXIST)
                    continue;
                if (errno == EACCES || errno == EPERM)
                    return denied(request.name);
                return Error::from_errno("create object \"" + std::string(request.name) + "\"");
            }
            auto laid = ::fchmod(made.get(), mode) == 0 ? lay_out_object(made.get(), key, request)
                                                        : Result<ObjectFile>(Error::from_errno("set mode of object"));
            if (!laid) {
                ::unlinkat(folder_fd, file_name.c_str(), 0);
                return laid.error();
            }
            made.release();
            return laid;
        }

        ObjectFile opened;
        auto state = KOV_TRY(inspect_object(fd.get(), key, request, opened));
        if (state == FileState::Live) {
            fd.release();
            return opened;
        }
        // Stale: nobody holds it, so it is gone as far as anyone can tell.
        bool removed = ::unlinkat(folder_fd, file_name.c_str(), 0) == 0;
        if (request.mode == OpenMode::OpenExisting)
            return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\"");
        if (removed)
            continue;
        // Another user's stale file in a shared folder cannot be removed. It is
        // started afresh in place when that gives what the caller asked for (an
        // object open to every user); otherwise the name stays blocked.
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || request.grant != Grant::InteractiveUsers || (st.st_mode & 0666) != 0666)
            return denied(request.name);
        auto laid = lay_out_object(fd.get(), key, request);
        if (laid)
            fd.release();
        return laid;
    }
    return make_error(ErrorCode::Busy, "object \"" + std::string(request.name) + "\" keeps changing");
}

} // namespace kov::platform
