// Named shared memory of a fixed size. The creator sets the size and the
// memory starts zero-filled; openers get the size the object has, whatever
// they asked for. A view is read-only or read-write; there is no lock, so
// writers and readers agree on their own order (for example, fill, then set
// an event). The memory lives as long as some process holds the mapping.
#pragma once

#include "platform/named_object.h"

#include <cstddef>
#include <span>
#include <string_view>

namespace kov::platform {

enum class Access { ReadOnly, ReadWrite };

class SharedMapping {
public:
    SharedMapping() = default;
    SharedMapping(SharedMapping&&) noexcept;
    SharedMapping& operator=(SharedMapping&&) noexcept;
    ~SharedMapping();

    // Opens the mapping `name`; OpenOrCreate makes one of `size` bytes
    // (1 byte to 1 GiB) when it does not exist.
    static Result<SharedMapping> open(std::string_view name, OpenMode, size_t size, Access, Grant = Grant::InteractiveUsers);

    size_t size() const { return m_size; }
    bool created() const { return m_object.created(); }
    Access access() const { return m_access; }
    std::span<const std::byte> bytes() const { return { m_view, m_size }; }
    // Copies the first out.size() bytes (at most size()) with one read of
    // the file, never through the view, so that a file that another user
    // may shrink or rewrite cannot fault the reader; bytes the file no
    // longer holds read as zero.
    Status read_copy(std::span<std::byte> out) const;
    // Empty for a read-only view, and for a user's view of root's mapping,
    // which the user changes only with write().
    std::span<std::byte> writable_bytes() { return writable() && !m_object.brokered() ? std::span<std::byte>(m_view, m_size) : std::span<std::byte>(); }
    // Copies `bytes` to `offset` of a read-write view; a user's writes to
    // root's mapping go through the object broker.
    Status write(size_t offset, std::span<const std::byte> bytes);

    void close();

private:
    bool writable() const { return m_access == Access::ReadWrite; }
    ObjectHandle m_object;
    std::byte* m_view { nullptr };
    size_t m_size { 0 };
    Access m_access { Access::ReadOnly };
};

} // namespace kov::platform
