// The base of every component interface (query, add-ref, release), the class
// factory interface every module hands out, and a reference-holding pointer.
// An interface is an abstract C++ class with a static `iid`; an object is
// reference counted and deletes itself when its last reference goes.
#pragma once

#include "platform/guid.h"
#include "platform/hresult.h"

#include <cstdint>
#include <utility>

namespace kov::platform {

class ComponentInterface {
public:
    static constexpr Guid iid = guid("{00000000-0000-0000-C000-000000000046}");

    // On success `*out` holds a new reference to the interface `iid`; on
    // E_NOINTERFACE it is nullptr.
    virtual HRESULT query_interface(const Guid& iid, void** out) = 0;
    virtual uint32_t add_ref() = 0;
    // Returns the references left; the object is gone when that is 0.
    virtual uint32_t release() = 0;

protected:
    ~ComponentInterface() = default; // objects go through release()
};

// query_interface of an object that serves one interface I besides the base.
template<typename I>
HRESULT query_single_interface(I* self, const Guid& iid, void** out)
{
    if (!out)
        return E_POINTER;
    if (iid == ComponentInterface::iid || iid == I::iid) {
        self->add_ref();
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

class ClassFactory : public ComponentInterface {
public:
    static constexpr Guid iid = guid("{00000001-0000-0000-C000-000000000046}");

    // Makes a new object and hands out its interface `iid`.
    virtual HRESULT create_instance(const Guid& iid, void** out) = 0;
    // Keeps the module loaded while locked (counted).
    virtual HRESULT lock_server(bool lock) = 0;

protected:
    ~ClassFactory() = default;
};

// Holds one reference to an interface: copying adds one, destruction and
// reset() release it. Not thread-safe itself, as a plain pointer is not.
template<typename I>
class InterfacePtr {
public:
    InterfacePtr() = default;
    InterfacePtr(const InterfacePtr& other)
        : m_interface(other.m_interface)
    {
        if (m_interface)
            m_interface->add_ref();
    }
    InterfacePtr(InterfacePtr&& other) noexcept
        : m_interface(std::exchange(other.m_interface, nullptr))
    {
    }
    InterfacePtr& operator=(InterfacePtr other) noexcept
    {
        std::swap(m_interface, other.m_interface);
        return *this;
    }
    ~InterfacePtr() { reset(); }

    // Takes over a reference the caller already holds.
    static InterfacePtr adopt(I* interface)
    {
        InterfacePtr pointer;
        pointer.m_interface = interface;
        return pointer;
    }

    void reset()
    {
        if (auto* interface = std::exchange(m_interface, nullptr))
            interface->release();
    }
    // For out parameters: releases what is held and lends the slot.
    void** put()
    {
        reset();
        return reinterpret_cast<void**>(&m_interface);
    }
    I* detach() { return std::exchange(m_interface, nullptr); }

    I* get() const { return m_interface; }
    I* operator->() const { return m_interface; }
    explicit operator bool() const { return m_interface != nullptr; }

private:
    I* m_interface { nullptr };
};

} // namespace kov::platform
