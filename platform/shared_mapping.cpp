/*
 * Maps a named object's file into memory and keeps the view and the object handle together.
 * Opening takes the handle first and then maps the size the object reports. Writes are copied into
 * the view, or passed to broker_write when the object is brokered, since such a view is mapped
 * read-only. read_copy reads through the descriptor instead of the view.
 */
#include "platform/shared_mapping.h"

#include "platform/object_broker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace kov::platform {

Result<SharedMapping> SharedMapping::open(std::string_view name, OpenMode mode, size_t size, Access access, Grant grant)
{
    SharedMapping mapping;
    mapping.m_object = KOV_TRY(ObjectHandle::open({ name, ObjectKind::Mapping, mode, grant, size, nullptr }));
    size_t actual = size_t(mapping.m_object.data_size());
    // A user sees root's mapping through a read-only view of its file.
    bool view_writable = access == Access::ReadWrite && !mapping.m_object.brokered();
    int protection = view_writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* view = ::mmap(nullptr, actual, protection, MAP_SHARED, mapping.m_object.descriptor(), off_t(mapping.m_object.data_offset()));
    if (view == MAP_FAILED)
        return Error::from_errno("map \"" + std::string(name) + "\"");
    // Set only after mmap succeeded, so close() on an early return never unmaps MAP_FAILED.
    mapping.m_view = static_cast<std::byte*>(view);
    mapping.m_size = actual;
    mapping.m_access = access;
    return mapping;
}

Status SharedMapping::read_copy(std::span<std::byte> out) const
{
    KOV_TRY(m_object.check_usable());
    size_t length = std::min(out.size(), m_size);
    ssize_t got;
    do
        got = ::pread(m_object.descriptor(), out.data(), length, off_t(m_object.data_offset()));
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return Error::from_errno("read \"" + m_object.name() + "\"");
    // Clears whatever the read did not fill: with a 16-byte buffer and an 8-byte mapping, bytes 8
    // to 15 become zero.
    std::fill(out.begin() + got, out.end(), std::byte { 0 });
    return {};
}

Status SharedMapping::write(size_t offset, std::span<const std::byte> bytes)
{
    KOV_TRY(m_object.check_usable());
    if (!writable())
        return make_error(ErrorCode::AccessDenied, "\"" + m_object.name() + "\" is open for reading only");
    // Written as a subtraction because offset + size could wrap round. With 100 bytes and offset
    // 90, a write of 20 is refused since 20 > 10.
    if (offset > m_size || bytes.size() > m_size - offset)
        return make_error(ErrorCode::InvalidArgument, "a write beyond the end of \"" + m_object.name() + "\"");
    if (m_object.brokered())
        return broker_write(m_object.name(), offset, bytes);
    // An empty span may hold a null pointer, which memcpy must not be given even for length 0.
    if (!bytes.empty())
        std::memcpy(m_view + offset, bytes.data(), bytes.size());
    return {};
}

// The source is left with no view and size 0, so its destructor unmaps nothing.
SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : m_object(std::move(other.m_object))
    , m_view(std::exchange(other.m_view, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_access(other.m_access)
{
}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept
{
    if (this != &other) {
        // The old view must be unmapped before its address and size are overwritten, or it would
        // stay mapped.
        close();
        m_object = std::move(other.m_object);
        m_view = std::exchange(other.m_view, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_access = other.m_access;
    }
    return *this;
}

SharedMapping::~SharedMapping() { close(); }

void SharedMapping::close()
{
    if (m_view)
        ::munmap(m_view, m_size);
    m_view = nullptr;
    m_size = 0;
    m_object.close();
}

} // namespace kov::platform
