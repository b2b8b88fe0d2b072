// Proxies: a caller in one apartment holds a proxy of an object that lives in
// another; every method of the proxy runs the object's method in the object's
// apartment and waits for it. An interface gets its proxy from one macro that
// lists its methods in order:
//
//   KOV_INTERFACE_PROXY(ISOUND,
//       KOV_PROXY_METHOD(Edit, (), ())
//       KOV_PROXY_METHOD(StartDetect, (int32_t Var), (Var)))
//
// A proxy answers queries for its own interface and the base interface only
// (the system's classes have one interface each). Its last release releases
// the object in the object's apartment. Reference counting is thread-safe.
#pragma once

#include "platform/apartment.h"
#include "platform/component_interface.h"

#include <atomic>
#include <functional>
#include <memory>
#include <new>

namespace kov::platform {

template<typename I>
class InterfaceProxy : public I {
public:
    InterfaceProxy(I* target, std::shared_ptr<Apartment> home)
        : m_target(target)
        , m_home(std::move(home))
    {
    }
    virtual ~InterfaceProxy() = default;

    HRESULT query_interface(const Guid& iid, void** out) override
    {
        return query_single_interface<I>(this, iid, out);
    }
    uint32_t add_ref() override { return m_references.fetch_add(1) + 1; }
    uint32_t release() override
    {
        uint32_t left = m_references.fetch_sub(1) - 1;
        if (left == 0) {
            // When the apartment is gone the object cannot be reached any more
            // and stays as it is.
            I* target = m_target;
            (void)m_home->call([target] {
                target->release();
                return S_OK;
            });
            delete this;
        }
        return left;
    }

    // Builds a proxy of type P over `target`, taking over its reference.
    template<typename P>
    static void* make(void* target, std::shared_ptr<Apartment> home)
    {
        I* object = static_cast<I*>(target);
        auto* proxy = new (std::nothrow) P(object, home);
        if (!proxy) {
            (void)home->call([object] {
                object->release();
                return S_OK;
            });
            return nullptr;
        }
        proxy->add_ref();
        return static_cast<I*>(proxy);
    }

protected:
    HRESULT forward(const std::function<HRESULT()>& call) { return m_home->call(call); }
    I* target() const { return m_target; }

private:
    I* m_target;
    std::shared_ptr<Apartment> m_home;
    std::atomic<uint32_t> m_references { 0 };
};

inline void* make_interface_proxy(ComponentInterface*, void* target, std::shared_ptr<Apartment> home)
{
    return InterfaceProxy<ComponentInterface>::make<InterfaceProxy<ComponentInterface>>(target, std::move(home));
}

} // namespace kov::platform

// Declares `Interface`Proxy and the function the runtime finds it by. Use in
// the namespace of the interface.
#define KOV_INTERFACE_PROXY(Interface, ...)                                                          \
    class Interface##Proxy final : public ::kov::platform::InterfaceProxy<Interface> {              \
    public:                                                                                          \
        using ::kov::platform::InterfaceProxy<Interface>::InterfaceProxy;                            \
        __VA_ARGS__                                                                                  \
    };                                                                                               \
    inline void* make_interface_proxy(Interface*, void* target, std::shared_ptr<::kov::platform::Apartment> home) \
    {                                                                                                \
        return ::kov::platform::InterfaceProxy<Interface>::make<Interface##Proxy>(target, std::move(home)); \
    }

// One method of a proxy: its name, its parameter list and the argument list
// that passes them on.
#define KOV_PROXY_METHOD(Method, Parameters, Arguments)                                              \
    ::kov::platform::HRESULT Method Parameters override                                             \
    {                                                                                                \
        return this->forward([&]() -> ::kov::platform::HRESULT { return this->target()->Method Arguments; }); \
    }
