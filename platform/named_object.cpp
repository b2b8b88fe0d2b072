#include "platform/named_object.h"

#include "platform/machine.h"
#include "platform/object_name.h"
#include "platform/process_stamp.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

// The object file: a header of one page or more (description, the kind's
// state, the holder records), then a mapping's data.
constexpr char kMagic[8] = { 'K', 'O', 'V', 'R', 'A', 'O', 'B', 'J' };
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kStateOffset = 512;
constexpr size_t kHoldersOffset = kStateOffset + ObjectHandle::kStateSize;
constexpr size_t kMinHeaderSize = 4096;
constexpr size_t kMaxHeaderSize = 65536;
constexpr uint64_t kMaxDataSize = uint64_t(1) << 30;
constexpr size_t kWakeFileSize = 4096;
constexpr const char* kWakeFileName = ".wake";
constexpr mode_t kSharedFolderMode = 01777;
constexpr mode_t kWakeFileMode = 0666;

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

std::string file_name_for(std::string_view key)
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

Error denied(std::string_view name) { return make_error(ErrorCode::AccessDenied, "no access to object \"" + std::string(name) + "\""); }

class Descriptor {
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// A root process owns every shared folder it uses, so that no user who
// happened to make one first can remove other people's objects from it.
void take_over_if_root(int fd, mode_t mode)
{
    if (::geteuid() != 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_uid != 0 || (st.st_mode & 07777) != mode)) {
        if (::fchown(fd, 0, 0) == 0)
            ::fchmod(fd, mode);
    }
}

Status make_wake_file(int folder_fd)
{
    Descriptor fd(::openat(folder_fd, kWakeFileName, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kWakeFileMode));
    if (fd.get() < 0)
        return Error::from_errno("create wake-up file");
    if (::fchmod(fd.get(), kWakeFileMode) != 0 || ::ftruncate(fd.get(), kWakeFileSize) != 0)
        return Error::from_errno("prepare wake-up file");
    return {};
}

// Opens (making it when missing) a folder that every user may create objects
// in. A new folder is built complete under a private name and then moved into
// place, so that nobody sees it half made.
Result<int> open_shared_folder(int parent_fd, const std::string& name, bool with_wake_file)
{
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            take_over_if_root(fd, kSharedFolderMode);
            return fd;
        }
        if (errno != ENOENT)
            return Error::from_errno("open object folder " + name);

        std::string temp = ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        if (::mkdirat(parent_fd, temp.c_str(), 0700) != 0) {
            if (errno == EACCES || errno == EPERM)
                return make_error(ErrorCode::AccessDenied, "may not create object folder " + name);
            return Error::from_errno("create object folder " + name);
        }
        Descriptor temp_fd(::openat(parent_fd, temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        Status prepared = temp_fd.get() < 0 ? Status(Error::from_errno("open new object folder"))
            : ::fchmod(temp_fd.get(), kSharedFolderMode) != 0 ? Status(Error::from_errno("set mode of object folder"))
            : with_wake_file ? make_wake_file(temp_fd.get())
                             : Status {};
        int moved = prepared ? ::renameat2(parent_fd, temp.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE) : -1;
        int move_error = errno;
        if (moved != 0) {
            if (with_wake_file && temp_fd.get() >= 0)
                ::unlinkat(temp_fd.get(), kWakeFileName, 0);
            ::unlinkat(parent_fd, temp.c_str(), AT_REMOVEDIR);
            if (!prepared)
                return prepared.error();
            if (move_error != EEXIST && move_error != ENOTEMPTY)
                return Error::from_errno("place object folder " + name, move_error);
        }
    }
    return make_error(ErrorCode::Busy, "object folder " + name + " keeps changing");
}

Result<int> open_wake_file(int folder_fd)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        Descriptor fd(::openat(folder_fd, kWakeFileName, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno != ENOENT)
                return Error::from_errno("open wake-up file");
            auto made = make_wake_file(folder_fd);
            if (!made && made.error().system_error != EEXIST)
                return made.error();
            continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return make_error(ErrorCode::Io, "the wake-up file is not a file");
        if (st.st_size < off_t(kWakeFileSize) && ::ftruncate(fd.get(), kWakeFileSize) != 0)
            return Error::from_errno("size wake-up file");
        take_over_if_root(fd.get(), kWakeFileMode);
        return fd.release();
    }
    return make_error(ErrorCode::Busy, "wake-up file keeps changing");
}

} // namespace

// One namespace folder as this process uses it.
struct Namespace {
    std::string path;
    int folder_fd { -1 }; // the folder, whose flock serialises creating, opening and closing objects
    int wake_fd { -1 };
    WakeWord* wake { nullptr };

    ~Namespace()
    {
        if (wake)
            ::munmap(wake, kWakeFileSize);
        if (wake_fd >= 0)
            ::close(wake_fd);
        if (folder_fd >= 0)
            ::close(folder_fd);
    }
};

struct ObjectEntry {
    std::shared_ptr<Namespace> space;
    std::string table_key;
    std::string file_name;
    ObjectKind kind { ObjectKind::Event };
    int fd { -1 };
    uint8_t* header { nullptr };
    size_t header_size { 0 };
    uint64_t data_size { 0 };
    uint64_t fork_generation { 0 };
    int holder_slot { -1 };
    size_t handles { 0 };
    std::atomic<int> locks_held { 0 };
};

namespace {

std::atomic<uint64_t> g_fork_generation { 1 };

class NamespaceLock {
public:
    explicit NamespaceLock(const Namespace& space)
        : m_fd(space.folder_fd)
    {
        int result;
        do {
            result = ::flock(m_fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        m_locked = result == 0;
        if (!m_locked)
            m_error = Error::from_errno("lock object namespace " + space.path);
    }
    ~NamespaceLock()
    {
        if (m_locked)
            ::flock(m_fd, LOCK_UN);
    }
    Status status() const { return m_locked ? Status {} : Status(m_error); }

private:
    int m_fd;
    bool m_locked { false };
    Error m_error;
};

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

struct OpenedFile {
    int fd { -1 };
    uint8_t* header { nullptr };
    size_t header_size { 0 };
    uint64_t data_size { 0 };
    int holder_slot { -1 };
    bool created { false };
};

// Lays a fresh object into `fd` (a new file, or a stale one started afresh)
// and records the caller as its holder. The magic goes in last, so a
// creator that dies half-way leaves a file that reads as stale.
Result<OpenedFile> lay_out_object(int fd, std::string_view key, const ObjectRequest& request)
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
    return OpenedFile { fd, header, header_size, data_size, *slot, true };
}

enum class FileState { Live, Stale };

// Reads an existing object file. Anything that is not a complete object of
// this boot with a running holder is stale.
Result<FileState> inspect_object(int fd, std::string_view key, const ObjectRequest& request, OpenedFile& out)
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
        || description.name_length > kMaxObjectNameLength || description.data_size > kMaxDataSize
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
    out = OpenedFile { fd, header, header_size, description.data_size, *slot, false };
    return FileState::Live;
}

// Under the namespace lock: opens the object file, sweeps a stale one away,
// creates a new one when asked.
Result<OpenedFile> open_object_file(const Namespace& space, const std::string& file_name, std::string_view key,
    const ObjectRequest& request)
{
    const mode_t mode = request.grant == Grant::InteractiveUsers ? 0666 : 0600;
    for (int attempt = 0; attempt < 4; ++attempt) {
        Descriptor fd(::openat(space.folder_fd, file_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            if (errno == EACCES || errno == EPERM)
                return denied(request.name);
            if (errno != ENOENT)
                return Error::from_errno("open object \"" + std::string(request.name) + "\"");
            if (request.mode == OpenMode::OpenExisting)
                return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\"");

            Descriptor made(::openat(space.folder_fd, file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
            if (made.get() < 0) {
                if (errno == EEXIST)
                    continue;
                if (errno == EACCES || errno == EPERM)
                    return denied(request.name);
                return Error::from_errno("create object \"" + std::string(request.name) + "\"");
            }
            auto laid = ::fchmod(made.get(), mode) == 0 ? lay_out_object(made.get(), key, request)
                                                        : Result<OpenedFile>(Error::from_errno("set mode of object"));
            if (!laid) {
                ::unlinkat(space.folder_fd, file_name.c_str(), 0);
                return laid.error();
            }
            made.release();
            return laid;
        }

        OpenedFile opened;
        auto state = KOV_TRY(inspect_object(fd.get(), key, request, opened));
        if (state == FileState::Live) {
            fd.release();
            return opened;
        }
        // Stale: nobody holds it, so it is gone as far as anyone can tell.
        bool removed = ::unlinkat(space.folder_fd, file_name.c_str(), 0) == 0;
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

class ProcessTable {
public:
    ProcessTable()
    {
        ::pthread_atfork([] { table().m_mutex.lock(); },
            [] { table().m_mutex.unlock(); },
            [] {
                g_fork_generation.fetch_add(1);
                table().m_mutex.unlock();
            });
    }

    static ProcessTable& table()
    {
        // Never destroyed: handles in static objects may close after exit starts.
        static ProcessTable* instance = new ProcessTable;
        return *instance;
    }

    std::mutex& mutex() { return m_mutex; }

    // After a fork the child holds no handles: everything inherited belongs
    // to the parent and is left alone (neither used nor cleaned up).
    void notice_fork()
    {
        uint64_t now = g_fork_generation.load();
        if (now == m_generation)
            return;
        m_generation = now;
        m_entries.clear();
        m_namespaces.clear();
    }

    ObjectEntry* find(const std::string& key)
    {
        auto it = m_entries.find(key);
        return it == m_entries.end() ? nullptr : it->second;
    }
    void add(ObjectEntry* entry) { m_entries[entry->table_key] = entry; }
    void remove(ObjectEntry* entry) { m_entries.erase(entry->table_key); }

    Result<std::shared_ptr<Namespace>> namespace_at(const std::string& folder)
    {
        const auto& runtime = machine().runtime_dir;
        std::string path = runtime + "/objects/" + folder;
        if (auto it = m_namespaces.find(path); it != m_namespaces.end())
            return it->second;
        if (runtime.empty() || runtime[0] != '/')
            return make_error(ErrorCode::InvalidArgument, "no runtime folder for named objects");
        if (::mkdir(runtime.c_str(), 0755) != 0 && errno != EEXIST)
            return Error::from_errno("create runtime folder " + runtime);
        Descriptor runtime_fd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (runtime_fd.get() < 0)
            return Error::from_errno("open runtime folder " + runtime);
        Descriptor objects_fd(KOV_TRY(open_shared_folder(runtime_fd.get(), "objects", false)));
        auto space = std::make_shared<Namespace>();
        space->path = path;
        space->folder_fd = KOV_TRY(open_shared_folder(objects_fd.get(), folder, true));
        space->wake_fd = KOV_TRY(open_wake_file(space->folder_fd));
        void* view = ::mmap(nullptr, kWakeFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, space->wake_fd, 0);
        if (view == MAP_FAILED)
            return Error::from_errno("map wake-up file of " + path);
        space->wake = static_cast<WakeWord*>(view);
        m_namespaces[path] = space;
        return space;
    }

private:
    std::mutex m_mutex;
    uint64_t m_generation { g_fork_generation.load() };
    std::map<std::string, ObjectEntry*> m_entries;
    std::map<std::string, std::shared_ptr<Namespace>> m_namespaces;
};

// Drops this process's view of an object: its holder record, and the file
// itself when no running process holds it any more.
void drop_entry(ObjectEntry* entry)
{
    {
        NamespaceLock lock(*entry->space);
        holders_of(entry->header)[entry->holder_slot] = HolderRecord {};
        if (lock.status() && sweep_holders(entry->header, entry->header_size) == 0)
            ::unlinkat(entry->space->folder_fd, entry->file_name.c_str(), 0);
    }
    ::munmap(entry->header, entry->header_size);
    ::close(entry->fd);
    delete entry;
}

} // namespace

Result<std::string> object_file_path(std::string_view name)
{
    auto location = KOV_TRY(locate_object(name));
    return machine().runtime_dir + "/objects/" + location.namespace_folder + "/" + file_name_for(location.key);
}

Result<ObjectHandle> ObjectHandle::open(const ObjectRequest& request)
{
    auto location = KOV_TRY(locate_object(request.name));
    if (request.kind == ObjectKind::Mapping && request.mode == OpenMode::OpenOrCreate
        && (request.data_size == 0 || request.data_size > kMaxDataSize))
        return make_error(ErrorCode::InvalidArgument, "a mapping's size must be 1 byte to 1 GiB");

    auto& table = ProcessTable::table();
    std::lock_guard guard(table.mutex());
    table.notice_fork();
    auto space = KOV_TRY(table.namespace_at(location.namespace_folder));
    std::string file_name = file_name_for(location.key);
    std::string table_key = space->path + "/" + file_name;

    ObjectHandle handle;
    handle.m_fork_generation = g_fork_generation.load();
    handle.m_name = std::string(request.name);

    if (auto* entry = table.find(table_key)) {
        if (entry->kind != request.kind)
            return make_error(ErrorCode::InvalidArgument, "\"" + std::string(request.name) + "\" names another kind of object");
        ++entry->handles;
        handle.m_entry = entry;
        return handle;
    }

    NamespaceLock lock(*space);
    KOV_TRY(lock.status());
    auto opened = KOV_TRY(open_object_file(*space, file_name, location.key, request));

    auto* entry = new ObjectEntry;
    entry->space = space;
    entry->table_key = table_key;
    entry->file_name = file_name;
    entry->kind = request.kind;
    entry->fd = opened.fd;
    entry->header = opened.header;
    entry->header_size = opened.header_size;
    entry->data_size = opened.data_size;
    entry->fork_generation = handle.m_fork_generation;
    entry->holder_slot = opened.holder_slot;
    entry->handles = 1;
    table.add(entry);

    handle.m_entry = entry;
    handle.m_created = opened.created;
    return handle;
}

ObjectHandle::ObjectHandle(ObjectHandle&& other) noexcept
    : m_entry(std::exchange(other.m_entry, nullptr))
    , m_fork_generation(other.m_fork_generation)
    , m_created(other.m_created)
    , m_name(std::move(other.m_name))
{
}

ObjectHandle& ObjectHandle::operator=(ObjectHandle&& other) noexcept
{
    if (this != &other) {
        close();
        m_entry = std::exchange(other.m_entry, nullptr);
        m_fork_generation = other.m_fork_generation;
        m_created = other.m_created;
        m_name = std::move(other.m_name);
    }
    return *this;
}

ObjectHandle::~ObjectHandle() { close(); }

void ObjectHandle::close()
{
    auto* entry = std::exchange(m_entry, nullptr);
    if (!entry)
        return;
    auto& table = ProcessTable::table();
    std::lock_guard guard(table.mutex());
    table.notice_fork();
    if (--entry->handles > 0)
        return;
    // A copy inherited through fork is the parent's business; a mutex that a
    // thread of this process still holds keeps its view (and its holder
    // record) until the process ends.
    if (entry->fork_generation != g_fork_generation.load() || entry->locks_held.load() > 0)
        return;
    table.remove(entry);
    drop_entry(entry);
}

bool ObjectHandle::usable() const
{
    return m_entry && m_fork_generation == g_fork_generation.load(std::memory_order_relaxed);
}

Status ObjectHandle::check_usable() const
{
    if (!m_entry)
        return make_error(ErrorCode::InvalidArgument, "the handle is closed");
    if (m_fork_generation != g_fork_generation.load(std::memory_order_relaxed))
        return make_error(ErrorCode::InvalidArgument, "handle of \"" + m_name + "\" belongs to the parent process");
    return {};
}

void* ObjectHandle::state() const { return m_entry->header + kStateOffset; }
WakeWord& ObjectHandle::wake_word() const { return *m_entry->space->wake; }
uint64_t ObjectHandle::data_size() const { return m_entry->data_size; }
uint64_t ObjectHandle::data_offset() const { return m_entry->header_size; }
int ObjectHandle::descriptor() const { return m_entry->fd; }

Result<int> ObjectHandle::reopen_descriptor() const
{
    std::string path = "/proc/self/fd/" + std::to_string(m_entry->fd);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Error::from_errno("reopen object \"" + m_name + "\"");
    return fd;
}

void ObjectHandle::note_locked(int delta) const { m_entry->locks_held.fetch_add(delta); }

uint32_t ObjectHandle::sleeping_waiters_for_testing() const
{
    return std::atomic_ref<uint32_t>(m_entry->space->wake->waiters).load();
}

} // namespace kov::platform
