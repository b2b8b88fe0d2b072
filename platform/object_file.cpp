/*
 * Finds, checks or creates the file that stands for a named object, and keeps in its header a
 * table of the processes holding it. open_object_file opens the name and passes what it finds to
 * inspect_object, or a new file to lay_out_object; both record the caller in a holder slot.
 * release_holder empties that slot and close_object_file frees only memory and descriptor, so
 * release has to come first. Events, mutexes and semaphores share one mapped header, while a
 * mapping's header is a private copy that is read and written back. No lock is taken here: the
 * holder table relies on the caller's namespace lock.
 */
#include "platform/object_file.h"

#include "platform/object_name.h"
#include "platform/process_stamp.h"
#include "platform/runtime_folder.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
constexpr size_t kMaxHeaderSize = kMaxObjectHeaderSize;

// Stored in the file as raw bytes, so moving or resizing a field changes the format that
// kFormatVersion stands for; inspect_object takes any other version for stale.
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

// A pid of 0 marks a free slot. The start time tells the holder from a later process that was
// given the same pid.
struct HolderRecord {
    int32_t pid;
    uint32_t reserved;
    uint64_t start_time;
};

size_t header_size_here()
{
    // A header is at least one whole page, so it can be mapped by itself: 16384 bytes where pages
    // are 16 KiB, otherwise 4096, also when sysconf fails with -1.
    long page = ::sysconf(_SC_PAGESIZE);
    return page > long(kMinHeaderSize) ? size_t(page) : kMinHeaderSize;
}

Error denied(std::string_view name) { return make_error(ErrorCode::AccessDenied, "no access to object \"" + std::string(name) + "\""); }

FileHeader& header_of(uint8_t* header) { return *reinterpret_cast<FileHeader*>(header); }

HolderRecord* holders_of(uint8_t* header) { return reinterpret_cast<HolderRecord*>(header + kHoldersOffset); }

// Rounds down, so a tail shorter than one record stays unused.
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

// Returns the index of the slot taken. A process that opens the object twice takes two slots, so
// each open needs its own release_holder.
Result<int> add_holder(uint8_t* header, size_t header_size, std::string_view name)
{
    auto self = current_process_stamp();
    auto* holders = holders_of(header);
    // The first pass takes a free slot if there is one. Only a full table is swept of ended
    // processes and searched again; if the second pass finds nothing either, every slot belongs to
    // a running process.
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

constexpr mode_t kGrantedMode = kGrantedObjectMode;
constexpr mode_t kCreatorOnlyMode = kCreatorOnlyObjectMode;

// A plain file of the folder's owner, linked once, with an object's mode:
// anything else under an object's name is not an object.
bool is_object_file(const struct stat& st, uid_t owner)
{
    // The mask keeps the set-id and sticky bits, so a file with mode 04644 is refused although its
    // permissions look right.
    mode_t mode = st.st_mode & 07777;
    return S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1 && (mode == kGrantedMode || mode == kCreatorOnlyMode);
}

// Events, mutexes and semaphores keep live state in the header, which every
// holder maps; a mapping's header is only read and written under the lock.
bool maps_header(uint32_t kind) { return kind != uint32_t(ObjectKind::Mapping); }

// The private copy starts zeroed, as a freshly sized file does when mapped, so a new header has
// empty holder slots and zero padding either way. Null means failure, and the result must go back
// through free_header with the same `mapped`.
uint8_t* header_storage(int fd, size_t header_size, bool mapped)
{
    if (!mapped)
        return static_cast<uint8_t*>(std::calloc(1, header_size));
    void* view = ::mmap(nullptr, header_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return view == MAP_FAILED ? nullptr : static_cast<uint8_t*>(view);
}

void free_header(uint8_t* header, size_t header_size, bool mapped)
{
    if (mapped)
        ::munmap(header, header_size);
    else
        std::free(header);
}

bool read_header(int fd, uint8_t* header, size_t header_size)
{
    return ::pread(fd, header, header_size, 0) == ssize_t(header_size);
}

bool write_holders(int fd, const uint8_t* header, size_t header_size)
{
    // Writes only the holder table and what follows it in the header; the description and the
    // state area in the file stay untouched.
    size_t length = header_size - kHoldersOffset;
    return ::pwrite(fd, header + kHoldersOffset, length, kHoldersOffset) == ssize_t(length);
}

// Lays a fresh object into `fd` (a new file of the caller's) and records the
// caller as its holder. The magic goes in last, so a creator that dies
// half-way leaves a file that reads as stale.
Result<ObjectFile> lay_out_object(int fd, std::string_view key, const ObjectRequest& request)
{
    size_t header_size = header_size_here();
    uint64_t data_size = request.kind == ObjectKind::Mapping ? request.data_size : 0;
    // Cutting to 0 first makes the whole file read as zeros once it grows. A mapping of 10000
    // bytes behind a 4096-byte header gives 14096 bytes, the exact size inspect_object asks for.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, off_t(header_size + data_size)) != 0)
        return Error::from_errno("size object \"" + std::string(request.name) + "\"");
    bool mapped = maps_header(uint32_t(request.kind));
    auto* header = header_storage(fd, header_size, mapped);
    if (!header)
        return Error::from_errno("map object \"" + std::string(request.name) + "\"");
    auto& description = header_of(header);
    description.version = kFormatVersion;
    description.kind = uint32_t(request.kind);
    description.header_size = uint32_t(header_size);
    description.name_length = uint32_t(key.size());
    description.data_size = data_size;
    // Copies one byte less than the field, whose last byte is already zero, so the text stays
    // terminated.
    std::strncpy(description.boot_id, current_boot_id().c_str(), sizeof description.boot_id - 1);
    // The key must fit in kMaxObjectNameLength, a limit locate_object puts on names; nothing
    // checks it again here.
    std::memcpy(description.name, key.data(), key.size());
    if (request.initialise)
        request.initialise(header + kStateOffset);
    auto slot = add_holder(header, header_size, request.name);
    if (!slot) {
        free_header(header, header_size, mapped);
        return slot.error();
    }
    if (mapped) {
        std::atomic_thread_fence(std::memory_order_release);
        // The mapped header is the file itself, so this store publishes the object. For a mapping,
        // the branch below writes everything after the magic first and the magic in a second
        // write.
        std::memcpy(description.magic, kMagic, sizeof kMagic);
    } else if (::pwrite(fd, header + sizeof kMagic, header_size - sizeof kMagic, sizeof kMagic) != ssize_t(header_size - sizeof kMagic)
        || ::pwrite(fd, kMagic, sizeof kMagic, 0) != ssize_t(sizeof kMagic)) {
        free_header(header, header_size, mapped);
        return Error::from_errno("write object \"" + std::string(request.name) + "\"");
    } else {
        std::memcpy(description.magic, kMagic, sizeof kMagic);
    }
    // The result carries `fd`, but on failure the descriptor still belongs to the caller, which
    // closes it.
    return ObjectFile { fd, header, header_size, data_size, *slot, true, mapped };
}

enum class FileState { Live, Stale };

// Reads an existing object file, already checked to be a plain file of the
// folder's owner. Anything that is not a complete object of this boot with
// a running holder is stale.
Result<FileState> inspect_object(int fd, const struct stat& st, std::string_view key, const ObjectRequest& request, ObjectFile& out)
{
    FileHeader description {};
    if (st.st_size < off_t(kMinHeaderSize) || ::pread(fd, &description, sizeof description, 0) != ssize_t(sizeof description))
        return FileState::Stale;
    size_t header_size = description.header_size;
    // These fields come from the file and are used as sizes and offsets below, so they are bounded
    // first. A mapping must have data and other kinds none, and the file size must match to the
    // byte, or mapped pages could lie past its end.
    if (std::memcmp(description.magic, kMagic, sizeof kMagic) != 0 || description.version != kFormatVersion
        || header_size < kMinHeaderSize || header_size > kMaxHeaderSize || header_size % size_t(::sysconf(_SC_PAGESIZE)) != 0
        || description.kind < uint32_t(ObjectKind::Event) || description.kind > uint32_t(ObjectKind::Mapping)
        || description.name_length > kMaxObjectNameLength || description.data_size > kMaxMappingSize
        || (description.kind == uint32_t(ObjectKind::Mapping)) != (description.data_size != 0)
        || uint64_t(st.st_size) != header_size + description.data_size)
        return FileState::Stale;
    description.boot_id[sizeof description.boot_id - 1] = '\0';
    // Pids and start times mean nothing after a restart, so a file from another boot is stale
    // whatever its holder table says.
    if (current_boot_id() != description.boot_id)
        return FileState::Stale;
    // Two keys can hash to one file name. That is an error and not a stale file, so the other
    // object is not removed.
    if (std::string_view(description.name, description.name_length) != key)
        return make_error(ErrorCode::Io, "object \"" + std::string(request.name) + "\" collides with another name");

    bool mapped = maps_header(description.kind);
    auto* header = header_storage(fd, header_size, mapped);
    if (!header)
        return Error::from_errno("map object \"" + std::string(request.name) + "\"");
    // The sweep comes before the kind check, so a dead object of another kind is stale and its
    // name can be reused; only a live one is refused below.
    if ((!mapped && !read_header(fd, header, header_size)) || sweep_holders(header, header_size) == 0) {
        free_header(header, header_size, mapped);
        return FileState::Stale;
    }
    if (description.kind != uint32_t(request.kind)) {
        free_header(header, header_size, mapped);
        return make_error(ErrorCode::InvalidArgument, "\"" + std::string(request.name) + "\" names another kind of object");
    }
    auto slot = add_holder(header, header_size, request.name);
    // A mapping's slot was taken in the private copy alone. Until it is in the file, other
    // processes would not count this one and could take the object for stale.
    if (slot && !mapped && !write_holders(fd, header, header_size))
        slot = Error::from_errno("record a holder of \"" + std::string(request.name) + "\"");
    if (!slot) {
        free_header(header, header_size, mapped);
        return slot.error();
    }
    out = ObjectFile { fd, header, header_size, description.data_size, *slot, false, mapped };
    return FileState::Live;
}

} // namespace

std::string object_file_name(std::string_view key)
{
    // FNV-1a; the full name in the header settles any collision.
    uint64_t hash = 0xcbf29ce484222325ull;
    // The unsigned type matters: a signed char of 0x80 or above would be sign-extended and flip
    // the upper bits of the hash, giving another file name.
    for (unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Sixteen hex digits and the terminator. Leading zeros are kept, so every name has the same
    // length.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void* object_state(const ObjectFile& file) { return file.header + kStateOffset; }

bool release_holder(const ObjectFile& file)
{
    // Other processes may have come or gone since the private copy was read. Writing back the old
    // copy would erase their records, so the table is read afresh.
    if (!file.header_mapped && !read_header(file.fd, file.header, file.header_size))
        return false;
    holders_of(file.header)[file.holder_slot] = HolderRecord {};
    bool unheld = sweep_holders(file.header, file.header_size) == 0;
    // A failed read or write returns false, the same as an object still held, so the caller does
    // not treat it as free.
    if (!file.header_mapped && !write_holders(file.fd, file.header, file.header_size))
        return false;
    return unheld;
}

// Leaves the holder record in place. The reset to defaults makes a second call on the same object
// do nothing.
void close_object_file(ObjectFile& file)
{
    if (file.header)
        free_header(file.header, file.header_size, file.header_mapped);
    if (file.fd >= 0)
        ::close(file.fd);
    file = ObjectFile {};
}

Result<ObjectFile> open_object_file(int folder_fd, FolderRole role, uid_t owner, const std::string& file_name, std::string_view key,
    const ObjectRequest& request)
{
    // The grant counts only when the file is created; an existing object is accepted with either
    // mode.
    const mode_t mode = request.grant == Grant::InteractiveUsers ? kGrantedMode : kCreatorOnlyMode;
    auto no_object = [&] { return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\""); };
    // In its own folder the caller clears whatever is not an object of its own.
    auto clear_name = [&]() -> Status {
        // In root's folder this error leaves the whole function through KOV_TRY, so nothing there
        // is removed.
        if (role != FolderRole::Own)
            return no_object();
        return remove_folder_entry(folder_fd, file_name);
    };

    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd fd(::openat(folder_fd, file_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
            // Both object modes give write access to the owner alone, so a user opening one of
            // root's objects for reading and writing ends here, with a code distinct from
            // NotFound.
            if (errno == EACCES || errno == EPERM)
                return denied(request.name);
            if (errno != ENOENT) {
                // A link, a folder, a socket, a device: not an object.
                KOV_TRY(clear_name());
                continue;
            }
            if (request.mode == OpenMode::OpenExisting || role != FolderRole::Own)
                return no_object();

            UniqueFd made(::openat(folder_fd, file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
            if (!made.valid()) {
                if (errno == EEXIST)
                    continue;
                if (errno == EACCES || errno == EPERM)
                    return denied(request.name);
                return Error::from_errno("create object \"" + std::string(request.name) + "\"");
            }
            // The mode given to openat is cut by the umask: under 027 a granted object would
            // become 0640, which is_object_file refuses. fchmod sets it exactly.
            auto laid = ::fchmod(made.get(), mode) == 0 ? lay_out_object(made.get(), key, request)
                                                        : Result<ObjectFile>(Error::from_errno("set mode of object"));
            if (!laid) {
                ::unlinkat(folder_fd, file_name.c_str(), 0);
                return laid.error();
            }
            // The ObjectFile owns the descriptor from here; without this, `made` would close it on
            // return.
            made.release();
            return laid;
        }

        struct stat st {};
        // Asks about the open descriptor and not the name, so the checks hold for the very file
        // that is used.
        if (::fstat(fd.get(), &st) != 0)
            return Error::from_errno("inspect object \"" + std::string(request.name) + "\"");
        if (!is_object_file(st, owner)) {
            KOV_TRY(clear_name());
            continue;
        }
        ObjectFile opened;
        // A collision, another kind or a full holder table returns from here as an error; only a
        // stale file goes on to be cleared.
        auto state = KOV_TRY(inspect_object(fd.get(), st, key, request, opened));
        if (state == FileState::Live) {
            fd.release();
            return opened;
        }
        // Stale: nobody holds it, so it is gone as far as anyone can tell.
        KOV_TRY(clear_name());
        // A creating caller goes round again, finds no file and makes one. Clearing a stale file
        // thus costs one attempt and creating another, which leaves two of the four for names that
        // change meanwhile.
        if (request.mode == OpenMode::OpenExisting)
            return no_object();
    }
    return make_error(ErrorCode::Busy, "object \"" + std::string(request.name) + "\" keeps changing");
}

} // namespace kov::platform
