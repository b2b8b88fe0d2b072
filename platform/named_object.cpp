#include "platform/named_object.h"

#include "platform/machine.h"
#include "platform/object_file.h"
#include "platform/object_name.h"
#include "platform/runtime_folder.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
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

constexpr size_t kWakeFileSize = 4096;
constexpr const char* kWakeFileName = ".wake";
constexpr mode_t kWakeFileMode = 0666;

// A root process owns every shared file it uses, so that no user who
// happened to make one first can remove it from under the others.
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

// The namespace's wake-up word, whose file also serves as the namespace lock.
// A new one is made complete under a private name and linked into place, so
// nobody ever opens it half made or before its mode is set.
Result<UniqueFd> open_wake_file(int folder_fd)
{
    static std::atomic<unsigned> counter { 0 };
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(::openat(folder_fd, kWakeFileName, O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.valid()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(kWakeFileSize))
                return make_error(ErrorCode::Io, "the namespace's wake-up file is damaged");
            take_over_if_root(fd.get(), kWakeFileMode);
            return fd;
        }
        if (errno != ENOENT)
            return Error::from_errno("open wake-up file");

        std::string temp = ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        UniqueFd made(::openat(folder_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kWakeFileMode));
        if (!made.valid())
            return Error::from_errno("create wake-up file");
        bool ready = ::fchmod(made.get(), kWakeFileMode) == 0 && ::ftruncate(made.get(), kWakeFileSize) == 0;
        int error = errno;
        bool linked = ready && ::linkat(folder_fd, temp.c_str(), folder_fd, kWakeFileName, 0) == 0;
        if (ready && !linked)
            error = errno;
        ::unlinkat(folder_fd, temp.c_str(), 0);
        if (!ready || (!linked && error != EEXIST))
            return Error::from_errno("place wake-up file", error);
    }
    return make_error(ErrorCode::Busy, "wake-up file keeps changing");
}

} // namespace

// One namespace folder as this process uses it.
struct Namespace {
    std::string path;
    UniqueFd folder_fd; // O_PATH: users may add to a shared folder but not list it
    UniqueFd wake_fd;   // its flock serialises creating, opening and closing objects
    WakeWord* wake { nullptr };

    ~Namespace()
    {
        if (wake)
            ::munmap(wake, kWakeFileSize);
    }
};

// One object as this process holds it, shared by all its handles on it.
struct ObjectEntry {
    std::shared_ptr<Namespace> space;
    std::string table_key;
    std::string file_name;
    ObjectKind kind { ObjectKind::Event };
    ObjectFile file;
    uint64_t fork_generation { 0 };
    size_t handles { 0 };
    std::atomic<int> locks_held { 0 };
};

namespace {

std::atomic<uint64_t> g_fork_generation { 1 };

class NamespaceLock {
public:
    explicit NamespaceLock(const Namespace& space)
        : m_fd(space.wake_fd.get())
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
        KOV_TRY(open_runtime_folder(runtime + "/objects", FolderSharing::AllUsers, FolderCreation::IfMissing));
        auto space = std::make_shared<Namespace>();
        space->path = path;
        space->folder_fd = KOV_TRY(open_runtime_folder(path, FolderSharing::AllUsers, FolderCreation::IfMissing));
        space->wake_fd = KOV_TRY(open_wake_file(space->folder_fd.get()));
        void* view = ::mmap(nullptr, kWakeFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, space->wake_fd.get(), 0);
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
        if (release_holder(entry->file) && lock.status())
            ::unlinkat(entry->space->folder_fd.get(), entry->file_name.c_str(), 0);
    }
    ::munmap(entry->file.header, entry->file.header_size);
    ::close(entry->file.fd);
    delete entry;
}

} // namespace

Result<std::string> object_file_path(std::string_view name)
{
    auto location = KOV_TRY(locate_object(name));
    return machine().runtime_dir + "/objects/" + location.namespace_folder + "/" + object_file_name(location.key);
}

Result<ObjectHandle> ObjectHandle::open(const ObjectRequest& request)
{
    auto location = KOV_TRY(locate_object(request.name));
    if (request.kind == ObjectKind::Mapping && request.mode == OpenMode::OpenOrCreate
        && (request.data_size == 0 || request.data_size > kMaxMappingSize))
        return make_error(ErrorCode::InvalidArgument, "a mapping's size must be 1 byte to 1 GiB");

    auto& table = ProcessTable::table();
    std::lock_guard guard(table.mutex());
    table.notice_fork();
    auto space = KOV_TRY(table.namespace_at(location.namespace_folder));
    std::string file_name = object_file_name(location.key);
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
    auto opened = KOV_TRY(open_object_file(space->folder_fd.get(), file_name, location.key, request));

    auto* entry = new ObjectEntry;
    entry->space = space;
    entry->table_key = table_key;
    entry->file_name = file_name;
    entry->kind = request.kind;
    entry->file = opened;
    entry->fork_generation = handle.m_fork_generation;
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

void* ObjectHandle::state() const { return object_state(m_entry->file); }
WakeWord& ObjectHandle::wake_word() const { return *m_entry->space->wake; }
uint64_t ObjectHandle::data_size() const { return m_entry->file.data_size; }
uint64_t ObjectHandle::data_offset() const { return m_entry->file.header_size; }
int ObjectHandle::descriptor() const { return m_entry->file.fd; }

Result<int> ObjectHandle::reopen_descriptor() const
{
    std::string path = "/proc/self/fd/" + std::to_string(m_entry->file.fd);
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
