#include "platform/named_object.h"

#include "platform/machine.h"
#include "platform/object_broker.h"
#include "platform/object_file.h"
#include "platform/object_name.h"
#include "platform/profile.h"
#include "platform/runtime_folder.h"
#include "platform/session.h"
#include "platform/unique_fd.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kov::platform {

namespace {

constexpr size_t kWakeFileSize = 4096;
constexpr const char* kWakeFileName = ".wake";
constexpr const char* kLockFileName = ".lock";

// The namespace's wake-up word. Only the folder's owner makes it: complete,
// under a private name, then linked into place, so nobody ever opens it half
// made or before its mode is set. In root's folders every user may read it
// (to wait), and only root writes it; in a user's own folder only that user
// uses it, and its file also serves as the namespace lock.
Result<UniqueFd> open_wake_file(int folder_fd, FolderRole role, uid_t owner, mode_t mode)
{
    static std::atomic<unsigned> counter { 0 };
    const int access = role == FolderRole::Own ? O_RDWR : O_RDONLY;
    for (int attempt = 0; attempt < 8; ++attempt) {
        UniqueFd fd(::openat(folder_fd, kWakeFileName, access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (fd.valid()) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner || st.st_nlink != 1
                || st.st_size != off_t(kWakeFileSize))
                return make_error(ErrorCode::Io, "the namespace's wake-up file is damaged");
            // A file left by an earlier version of the layer gets its mode.
            if (role == FolderRole::Own && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
                return Error::from_errno("set the mode of the namespace's wake-up file");
            return fd;
        }
        if (errno == EACCES || errno == EPERM)
            return make_error(ErrorCode::AccessDenied, "no access to the namespace's wake-up file");
        if (errno != ENOENT)
            return Error::from_errno("open wake-up file");
        if (role != FolderRole::Own)
            return make_error(ErrorCode::NotFound, "the namespace has no wake-up file yet");

        std::string temp = ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        UniqueFd made(::openat(folder_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!made.valid())
            return Error::from_errno("create wake-up file");
        bool ready = ::fchmod(made.get(), mode) == 0 && ::ftruncate(made.get(), kWakeFileSize) == 0;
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

// Root's namespace lock: a file only root can open, so that no user can hold
// what every open and last close in root's processes waits for.
Result<UniqueFd> open_lock_file(int folder_fd, uid_t owner)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        UniqueFd fd(::openat(folder_fd, kLockFileName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1) {
            if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
                return Error::from_errno("set the mode of the namespace lock");
            return fd;
        }
        if (!fd.valid() && errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EEXIST)
            return Error::from_errno("open the namespace lock");
        KOV_TRY(remove_folder_entry(folder_fd, kLockFileName));
    }
    return make_error(ErrorCode::Busy, "the namespace lock keeps changing");
}

} // namespace

// One namespace folder as this process uses it.
struct Namespace {
    std::string path;
    FolderRole role { FolderRole::Own };
    uid_t owner { 0 };
    UniqueFd folder_fd; // O_PATH: users may add to a shared folder but not list it
    UniqueFd wake_fd;
    UniqueFd lock_fd; // root's: its flock serialises creating, opening and closing objects
    WakeWord* wake { nullptr };
    bool read_only { false }; // a user's view of root's namespace

    int lock_descriptor() const { return lock_fd.valid() ? lock_fd.get() : wake_fd.get(); }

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
    std::string name; // as the first handle named it, for the broker
    ObjectKind kind { ObjectKind::Event };
    bool brokered { false };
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
        : m_fd(space.lock_descriptor())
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

    // The account that holds root's part of this machine's objects: root,
    // or whoever owns the runtime folder of a machine root of its own.
    uid_t root_account()
    {
        const auto& runtime = machine().runtime_dir;
        if (runtime != m_root_account_runtime) {
            struct stat st {};
            m_root_account = ::stat(runtime.c_str(), &st) == 0 && st.st_uid == ::geteuid() ? st.st_uid : 0;
            m_root_account_runtime = runtime;
        }
        return m_root_account;
    }

    bool acting_as_root() { return ::geteuid() == 0 || ::geteuid() == root_account(); }

    // Root's folder of a namespace (runtime/objects/NAMESPACE), which root
    // makes and every user may look into, or a user's own folder of it
    // (runtime/objects/users/NAMESPACE.UID). Root's folders are root's alone;
    // users make theirs inside the shared users folder.
    Result<std::shared_ptr<Namespace>> namespace_at(const std::string& folder, FolderRole role)
    {
        const auto& runtime = machine().runtime_dir;
        if (runtime.empty() || runtime[0] != '/')
            return make_error(ErrorCode::InvalidArgument, "no runtime folder for named objects");
        const uid_t me = ::geteuid();
        const bool as_root = acting_as_root();
        std::string objects = runtime + "/objects";
        std::string users = objects + "/users";
        std::string path = role == FolderRole::Own && !as_root ? users + "/" + folder + "." + std::to_string(me) : objects + "/" + folder;
        if (auto it = m_namespaces.find(path); it != m_namespaces.end())
            return it->second;

        auto space = std::make_shared<Namespace>();
        space->path = path;
        space->role = role;
        space->owner = role == FolderRole::Own ? me : root_account();
        if (as_root) {
            if (::mkdir(runtime.c_str(), 0755) != 0 && errno != EEXIST)
                return Error::from_errno("create runtime folder " + runtime);
            KOV_TRY(open_runtime_folder(objects, FolderSharing::RootOnly, FolderCreation::IfMissing));
            KOV_TRY(open_runtime_folder(users, FolderSharing::AllUsers, FolderCreation::IfMissing));
            space->folder_fd = KOV_TRY(open_runtime_folder(path, FolderSharing::RootOnly, FolderCreation::IfMissing));
        } else if (role == FolderRole::Roots) {
            space->folder_fd = KOV_TRY(open_runtime_folder(path, FolderSharing::RootOnly, FolderCreation::Never));
            struct stat st {};
            if (::fstat(space->folder_fd.get(), &st) != 0 || st.st_uid != space->owner)
                return make_error(ErrorCode::NotFound, path + " is not root's");
        } else {
            KOV_TRY(open_runtime_folder(users, FolderSharing::AllUsers, FolderCreation::Never));
            space->folder_fd = KOV_TRY(open_runtime_folder(path, FolderSharing::OwnerOnly, FolderCreation::IfMissing));
        }
        // Root's wake-up word is every user's to wait on, and root's alone to
        // move; root's namespace lock is root's alone.
        space->read_only = role == FolderRole::Roots && !as_root;
        space->wake_fd = KOV_TRY(open_wake_file(space->folder_fd.get(), role, space->owner, as_root ? 0644 : 0600));
        if (as_root)
            space->lock_fd = KOV_TRY(open_lock_file(space->folder_fd.get(), space->owner));
        int protection = space->read_only ? PROT_READ : PROT_READ | PROT_WRITE;
        void* view = ::mmap(nullptr, kWakeFileSize, protection, MAP_SHARED, space->wake_fd.get(), 0);
        if (view == MAP_FAILED)
            return Error::from_errno("map wake-up file of " + path);
        space->wake = static_cast<WakeWord*>(view);
        m_namespaces[path] = space;
        return space;
    }

private:
    std::mutex m_mutex;
    std::string m_root_account_runtime;
    uid_t m_root_account { 0 };
    uint64_t m_generation { g_fork_generation.load() };
    std::map<std::string, ObjectEntry*> m_entries;
    std::map<std::string, std::shared_ptr<Namespace>> m_namespaces;
};

// Drops this process's view of an object: its holder record, and the file
// itself when no running process holds it any more.
void drop_entry(ObjectEntry* entry)
{
    if (entry->brokered) {
        broker_close(entry->name, entry->kind);
        if (entry->file.header_mapped)
            ::munmap(entry->file.header, entry->file.header_size);
        entry->file.header = nullptr;
        close_object_file(entry->file);
        delete entry;
        return;
    }
    {
        NamespaceLock lock(*entry->space);
        if (release_holder(entry->file) && lock.status())
            ::unlinkat(entry->space->folder_fd.get(), entry->file_name.c_str(), 0);
    }
    close_object_file(entry->file);
    delete entry;
}

} // namespace

Result<std::string> object_file_path(std::string_view name, uint32_t session, uid_t owner)
{
    auto location = KOV_TRY(locate_object(name, profile().platform, session));
    auto& table = ProcessTable::table();
    bool roots = owner == 0;
    {
        std::lock_guard guard(table.mutex());
        roots = roots || owner == table.root_account();
    }
    std::string objects = machine().runtime_dir + "/objects/";
    std::string folder = roots ? location.namespace_folder : "users/" + location.namespace_folder + "." + std::to_string(owner);
    return objects + folder + "/" + object_file_name(location.key);
}

Result<std::string> object_file_path(std::string_view name)
{
    return object_file_path(name, current_session_id(), ::geteuid());
}

namespace {

struct OpenedEntry {
    ObjectEntry* entry;
    bool created; // this open made the object
};

// The process's own view of the object, when it has one: one more handle.
std::optional<Result<OpenedEntry>> reuse_entry(ProcessTable& table, const std::string& table_key, const ObjectRequest& request)
{
    auto* entry = table.find(table_key);
    if (!entry)
        return std::nullopt;
    if (entry->kind != request.kind)
        return Result<OpenedEntry>(make_error(ErrorCode::InvalidArgument, "\"" + std::string(request.name) + "\" names another kind of object"));
    ++entry->handles;
    return Result<OpenedEntry>(OpenedEntry { entry, false });
}

// Records a newly opened object file as the process's view of it.
ObjectEntry* add_entry(ProcessTable& table, const std::shared_ptr<Namespace>& space, std::string table_key, std::string file_name,
    const ObjectRequest& request, const ObjectFile& file, bool brokered, uint64_t fork_generation)
{
    auto* entry = new ObjectEntry;
    entry->space = space;
    entry->table_key = std::move(table_key);
    entry->file_name = std::move(file_name);
    entry->name = std::string(request.name);
    entry->kind = request.kind;
    entry->brokered = brokered;
    entry->file = file;
    entry->fork_generation = fork_generation;
    entry->handles = 1;
    table.add(entry);
    return entry;
}

// Opens the object in one folder: the process's own view when it has one,
// else the object's file.
Result<OpenedEntry> open_in(ProcessTable& table, const std::shared_ptr<Namespace>& space, const ObjectLocation& location,
    const ObjectRequest& request, uint64_t fork_generation)
{
    std::string file_name = object_file_name(location.key);
    std::string table_key = space->path + "/" + file_name;
    if (auto reused = reuse_entry(table, table_key, request))
        return *reused;

    NamespaceLock lock(*space);
    KOV_TRY(lock.status());
    auto opened = KOV_TRY(open_object_file(space->folder_fd.get(), space->role, space->owner, file_name, location.key, request));

    auto* entry = add_entry(table, space, table_key, file_name, request, opened, false, fork_generation);
    return OpenedEntry { entry, opened.created };
}

// A user's open of root's object: the file must be there and granted, and
// the broker opens it for the user (recording it as held) and hands over a
// read-only descriptor, whose header the user maps read-only.
Result<OpenedEntry> open_brokered(ProcessTable& table, const std::shared_ptr<Namespace>& space, const ObjectLocation& location,
    const ObjectRequest& request, uint64_t fork_generation)
{
    std::string file_name = object_file_name(location.key);
    std::string table_key = space->path + "/" + file_name;
    if (auto reused = reuse_entry(table, table_key, request))
        return *reused;
    auto no_object = [&] { return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\""); };
    struct stat st {};
    if (::fstatat(space->folder_fd.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return no_object();
        return Error::from_errno("look at object \"" + std::string(request.name) + "\"");
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != space->owner)
        return no_object();
    if ((st.st_mode & 07777) != kGrantedObjectMode)
        return make_error(ErrorCode::AccessDenied, "no access to object \"" + std::string(request.name) + "\"");

    auto opened = KOV_TRY(broker_open(request.name, request.kind));
    UniqueFd fd(opened.fd);
    auto give_back = [&](Error error) -> Result<OpenedEntry> {
        broker_close(request.name, request.kind);
        return error;
    };
    long page = ::sysconf(_SC_PAGESIZE);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != space->owner || (st.st_mode & 07777) != kGrantedObjectMode
        || opened.data_offset < size_t(page) || opened.data_offset > kMaxObjectHeaderSize || opened.data_offset % size_t(page) != 0
        || opened.data_size > kMaxMappingSize || uint64_t(st.st_size) != opened.data_offset + opened.data_size)
        return give_back(make_error(ErrorCode::Io, "the broker handed over no object for \"" + std::string(request.name) + "\""));

    ObjectFile file;
    file.fd = fd.get();
    file.header_size = size_t(opened.data_offset);
    file.data_size = opened.data_size;
    if (request.kind != ObjectKind::Mapping) {
        void* view = ::mmap(nullptr, file.header_size, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (view == MAP_FAILED)
            return give_back(Error::from_errno("map object \"" + std::string(request.name) + "\""));
        file.header = static_cast<uint8_t*>(view);
        file.header_mapped = true;
    }
    fd.release();

    auto* entry = add_entry(table, space, table_key, file_name, request, file, true, fork_generation);
    return OpenedEntry { entry, false };
}

} // namespace

Result<ObjectHandle> ObjectHandle::open(const ObjectRequest& request)
{
    auto location = KOV_TRY(request.session ? locate_object(request.name, profile().platform, *request.session) : locate_object(request.name));
    if (request.kind == ObjectKind::Mapping && request.mode == OpenMode::OpenOrCreate
        && (request.data_size == 0 || request.data_size > kMaxMappingSize))
        return make_error(ErrorCode::InvalidArgument, "a mapping's size must be 1 byte to 1 GiB");

    auto& table = ProcessTable::table();
    std::lock_guard guard(table.mutex());
    table.notice_fork();

    ObjectHandle handle;
    handle.m_fork_generation = g_fork_generation.load();
    handle.m_name = std::string(request.name);

    OpenedEntry entry {};
    if (table.acting_as_root()) {
        auto space = KOV_TRY(table.namespace_at(location.namespace_folder, FolderRole::Own));
        entry = KOV_TRY(open_in(table, space, location, request, handle.m_fork_generation));
    } else {
        // A user meets root's object under the name when there is one; its
        // own objects live in a folder of its own, and only root creates the
        // machine-wide ones (as creating global objects takes a privilege on
        // Windows). The 9x family's single namespace has no such privilege.
        auto roots = table.namespace_at(location.namespace_folder, FolderRole::Roots);
        auto found = roots ? open_brokered(table, *roots, location, request, handle.m_fork_generation) : Result<OpenedEntry>(roots.error());
        if (found) {
            entry = *found;
        } else {
            if (found.error().code != ErrorCode::NotFound)
                return found.error();
            bool machine_wide = location.namespace_folder == "global" && profile().platform != OsFamily::Win9x;
            if (machine_wide) {
                if (request.mode == OpenMode::OpenExisting)
                    return make_error(ErrorCode::NotFound, "no object \"" + std::string(request.name) + "\"");
                return make_error(ErrorCode::AccessDenied, "only root creates the machine-wide object \"" + std::string(request.name) + "\"");
            }
            auto own = KOV_TRY(table.namespace_at(location.namespace_folder, FolderRole::Own));
            entry = KOV_TRY(open_in(table, own, location, request, handle.m_fork_generation));
        }
    }
    handle.m_entry = entry.entry;
    handle.m_created = entry.created;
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

bool ObjectHandle::brokered() const { return m_entry && m_entry->brokered; }

bool ObjectHandle::granted_to_users() const
{
    struct stat st {};
    return m_entry && ::fstat(m_entry->file.fd, &st) == 0 && (st.st_mode & 07777) == kGrantedObjectMode;
}

uint32_t ObjectHandle::sleeping_waiters_for_testing() const
{
    return std::atomic_ref<uint32_t>(m_entry->space->wake->waiters).load();
}

} // namespace kov::platform
