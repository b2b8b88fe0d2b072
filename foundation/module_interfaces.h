// The module interfaces: one interface per module class, each an abstract
// class whose methods keep their order (callers and modules are built against
// it) and their argument names. Every method returns S_OK, also when it
// refuses to act; a result comes back through the last parameter. Each
// interface has a proxy (platform/component_proxy.h), so that a caller in
// another apartment than the object's reaches it. What a method does is the
// implementing module's business; who calls it is the caller's.
#pragma once

#include "foundation/module_ids.h"
#include "platform/component.h"

#include <cstdint>

namespace kov {

using platform::HRESULT;
using platform::S_OK;
using platform::S_FALSE;
using platform::E_FAIL;
using platform::E_NOINTERFACE;
using platform::E_POINTER;

// The methods hold seven slots in a fixed order. A method inserted in the middle would shift every
// later one, and a caller already built would then reach the wrong method, so additions go at the
// end. Check and OnCheckCamConnected hand something back; the others leave their caller nothing
// but S_OK.
class ICAMNEW : public platform::ComponentInterface {
public:
    // The id belongs to the type, so code written for any interface can take it as T::iid without
    // having an object.
    static constexpr platform::Guid iid = IID_ICAMNEW;

    virtual HRESULT Edit() = 0;
    virtual HRESULT Preview(int32_t var) = 0;
    // Here var is the place for the result, while in Preview and StartDetect the same name is a
    // value passed in; only the pointer tells them apart.
    virtual HRESULT Check(int32_t* var) = 0;
    virtual HRESULT StartDetect(int32_t var) = 0;
    virtual HRESULT ResetDetect() = 0;
    // The name goes in and the answer comes out through var. The return value is S_OK whatever the
    // answer is, so a caller has to look at var.
    virtual HRESULT OnCheckCamConnected(const char* name, int32_t* var) = 0;
    virtual HRESULT Find() = 0;

protected:
    // Protected, so that code holding only an ICAMNEW pointer cannot delete the object through it;
    // it runs as part of a derived class's own destruction. The other interfaces here do the same.
    ~ICAMNEW() = default;
};

// Each entry gives the method's name, its typed parameters and then the bare arguments to pass on,
// as (name, var) for OnCheckCamConnected. Both lists have to agree with the class above in type
// and order, and a method added there needs an entry here as well.
KOV_INTERFACE_PROXY(ICAMNEW,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(Preview, (int32_t var), (var))
    KOV_PROXY_METHOD(Check, (int32_t* var), (var))
    KOV_PROXY_METHOD(StartDetect, (int32_t var), (var))
    KOV_PROXY_METHOD(ResetDetect, (), ())
    KOV_PROXY_METHOD(OnCheckCamConnected, (const char* name, int32_t* var), (name, var))
    KOV_PROXY_METHOD(Find, (), ()))

class ILOOP : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ILOOP;

    virtual HRESULT Edit() = 0;
    // Var is an input only. A refusal does not show in the return value; the interface's one
    // result comes from Check.
    virtual HRESULT StartDetect(int32_t Var) = 0;
    virtual HRESULT Check(int32_t* Var) = 0;
    virtual HRESULT ResetDetect() = 0;
    // The last slot: a further method goes after this one, so that the slots before it keep their
    // places.
    virtual HRESULT ResetDetectGood() = 0;

protected:
    ~ILOOP() = default;
};

KOV_INTERFACE_PROXY(ILOOP,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(StartDetect, (int32_t Var), (Var))
    KOV_PROXY_METHOD(Check, (int32_t* Var), (Var))
    KOV_PROXY_METHOD(ResetDetect, (), ())
    KOV_PROXY_METHOD(ResetDetectGood, (), ()))

class ISOUND : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ISOUND;

    virtual HRESULT Edit() = 0;
    // None of the Start methods has a result parameter, so a caller cannot learn through this
    // interface whether the call had an effect.
    virtual HRESULT StartAlarm() = 0;
    virtual HRESULT StartBad() = 0;
    virtual HRESULT StartEnter() = 0;
    virtual HRESULT StartLeave() = 0;
    // Takes no argument, so a caller cannot say which of the four Start calls it means to end.
    virtual HRESULT StopSound() = 0;

protected:
    ~ISOUND() = default;
};

// Methods without parameters still need both pairs of empty parentheses, one for the parameter
// list and one for the arguments.
KOV_INTERFACE_PROXY(ISOUND,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(StartAlarm, (), ())
    KOV_PROXY_METHOD(StartBad, (), ())
    KOV_PROXY_METHOD(StartEnter, (), ())
    KOV_PROXY_METHOD(StartLeave, (), ())
    KOV_PROXY_METHOD(StopSound, (), ()))

class IKOVPROGSTART : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IKOVPROGSTART;

    virtual HRESULT Edit() = 0;
    // Neither input nor result: S_OK here does not say that anything was started.
    virtual HRESULT Start() = 0;

protected:
    ~IKOVPROGSTART() = default;
};

KOV_INTERFACE_PROXY(IKOVPROGSTART,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(Start, (), ()))

class ICONNECT : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ICONNECT;

    virtual HRESULT Edit() = 0;
    virtual HRESULT StartAlarm() = 0;
    virtual HRESULT StopAlarm() = 0;
    virtual HRESULT TestEmailAddress() = 0;
    virtual HRESULT TestSMSNumber() = 0;
    virtual HRESULT HangUp() = 0;
    // The two inputs have the same type, so exchanged arguments compile without complaint; keep
    // the order bshowmsg, bforceddial. The outcome comes back through bretresult, not through the
    // return value.
    virtual HRESULT DoUpDate(int32_t bshowmsg, int32_t bforceddial, int32_t* bretresult) = 0;
    // startTijd is a bare byte pointer with no length beside it. Caller and implementation have to
    // agree on how many bytes it points to, since the signature cannot check it.
    virtual HRESULT NewIndex(const uint8_t* startTijd, int32_t* bretresult) = 0;
    // The one method of this interface that takes inputs but has no result parameter, so its
    // caller gets no outcome. DBIndex and DBTransIndex share a type, and swapping them compiles.
    virtual HRESULT SendAskPic(int32_t bshowmsg, uint32_t DBIndex, uint32_t DBTransIndex) = 0;
    virtual HRESULT DynamicIP(int32_t bshowmsg, int32_t* bresult) = 0;

protected:
    ~ICONNECT() = default;
};

// The ten entries follow the ten methods of the class in the same order, which makes a forgotten
// one easy to spot.
KOV_INTERFACE_PROXY(ICONNECT,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(StartAlarm, (), ())
    KOV_PROXY_METHOD(StopAlarm, (), ())
    KOV_PROXY_METHOD(TestEmailAddress, (), ())
    KOV_PROXY_METHOD(TestSMSNumber, (), ())
    KOV_PROXY_METHOD(HangUp, (), ())
    KOV_PROXY_METHOD(DoUpDate, (int32_t bshowmsg, int32_t bforceddial, int32_t* bretresult), (bshowmsg, bforceddial, bretresult))
    KOV_PROXY_METHOD(NewIndex, (const uint8_t* startTijd, int32_t* bretresult), (startTijd, bretresult))
    KOV_PROXY_METHOD(SendAskPic, (int32_t bshowmsg, uint32_t DBIndex, uint32_t DBTransIndex), (bshowmsg, DBIndex, DBTransIndex))
    KOV_PROXY_METHOD(DynamicIP, (int32_t bshowmsg, int32_t* bresult), (bshowmsg, bresult)))

class IFTP : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IFTP;

    virtual HRESULT Edit() = 0;
    // No argument names the directory, so the implementation has to know it by itself, and the
    // caller is not told how the removal went.
    virtual HRESULT RemoveFTPDir() = 0;

protected:
    ~IFTP() = default;
};

KOV_INTERFACE_PROXY(IFTP,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(RemoveFTPDir, (), ()))

class ISmtpClient : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ISmtpClient;

    virtual HRESULT Edit() = 0;
    virtual HRESULT Test(int32_t* var) = 0;
    // Has the same parameter types as SendSMTPMessage: calling one in place of the other compiles,
    // and only the meaning of the string differs.
    virtual HRESULT SendSMTPPics(const char* sPictureString, int32_t bShowMes, int32_t* bResult) = 0;
    virtual HRESULT SendSMTPMessage(const char* sMessage, int32_t bShowMes, int32_t* bResult) = 0;

protected:
    ~ISmtpClient() = default;
};

KOV_INTERFACE_PROXY(ISmtpClient,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(Test, (int32_t* var), (var))
    KOV_PROXY_METHOD(SendSMTPPics, (const char* sPictureString, int32_t bShowMes, int32_t* bResult), (sPictureString, bShowMes, bResult))
    KOV_PROXY_METHOD(SendSMTPMessage, (const char* sMessage, int32_t bShowMes, int32_t* bResult), (sMessage, bShowMes, bResult)))

// Ends the mail client's call under way, from any thread: the call's dial and
// transfer stop within the dialer's end bound and the call reports failure.
// Without a call under way it changes nothing.
class ISmtpCancel : public platform::ComponentInterface {
public:
    // With its own id, this interface is asked for separately from ISmtpClient, whose slots stay
    // as they are.
    static constexpr platform::Guid iid = IID_ISmtpCancel;

    // Does not report whether there was a call to end; the outcome shows in the result of the call
    // that was ended.
    virtual HRESULT Cancel() = 0;

protected:
    ~ISmtpCancel() = default;
};

KOV_INTERFACE_PROXY(ISmtpCancel,
    KOV_PROXY_METHOD(Cancel, (), ()))

class IUSER : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IUSER;

    virtual HRESULT Edit() = 0;
    // No result parameter: a caller cannot take S_OK as a sign that a login succeeded.
    virtual HRESULT Login() = 0;

protected:
    ~IUSER() = default;
};

KOV_INTERFACE_PROXY(IUSER,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(Login, (), ()))

class INTUSER : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_INTUSER;

    // Edit comes last in this interface, while the others that have an Edit put it first. Moving
    // it to match them would change all three slots.
    virtual HRESULT RemoveGroups() = 0;
    virtual HRESULT MakeGroups() = 0;
    virtual HRESULT Edit() = 0;

protected:
    ~INTUSER() = default;
};

KOV_INTERFACE_PROXY(INTUSER,
    KOV_PROXY_METHOD(RemoveGroups, (), ())
    KOV_PROXY_METHOD(MakeGroups, (), ())
    KOV_PROXY_METHOD(Edit, (), ()))

class IHttpServer : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IHttpServer;

    virtual HRESULT Edit() = 0;
    // Var is the only input, there is no separate stop method, and a failed start does not show in
    // the return value.
    virtual HRESULT StartServer(int32_t Var) = 0;

protected:
    ~IHttpServer() = default;
};

KOV_INTERFACE_PROXY(IHttpServer,
    KOV_PROXY_METHOD(Edit, (), ())
    KOV_PROXY_METHOD(StartServer, (int32_t Var), (Var)))

class ISMS : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_ISMS;

    // Edit is the whole interface, as it is for IEMAIL, IATIME and IINFO. Each is still a type
    // with an id of its own, so that a request for one is not answered with another.
    virtual HRESULT Edit() = 0;

protected:
    ~ISMS() = default;
};

KOV_INTERFACE_PROXY(ISMS,
    KOV_PROXY_METHOD(Edit, (), ()))

class IEMAIL : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IEMAIL;

    virtual HRESULT Edit() = 0;

protected:
    ~IEMAIL() = default;
};

KOV_INTERFACE_PROXY(IEMAIL,
    KOV_PROXY_METHOD(Edit, (), ()))

class IATIME : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IATIME;

    virtual HRESULT Edit() = 0;

protected:
    ~IATIME() = default;
};

KOV_INTERFACE_PROXY(IATIME,
    KOV_PROXY_METHOD(Edit, (), ()))

class IINFO : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IINFO;

    virtual HRESULT Edit() = 0;

protected:
    ~IINFO() = default;
};

KOV_INTERFACE_PROXY(IINFO,
    KOV_PROXY_METHOD(Edit, (), ()))

class IWatchDog : public platform::ComponentInterface {
public:
    static constexpr platform::Guid iid = IID_IWatchDog;

    // The two watchdogs are started by separate calls, and neither call reports whether its
    // watchdog runs.
    virtual HRESULT StartWatchDog() = 0;
    virtual HRESULT StartHttpWatchDog() = 0;

protected:
    ~IWatchDog() = default;
};

KOV_INTERFACE_PROXY(IWatchDog,
    KOV_PROXY_METHOD(StartWatchDog, (), ())
    KOV_PROXY_METHOD(StartHttpWatchDog, (), ()))

} // namespace kov
