// The mail client module: the object the connection module's workers and the
// console call to mail alarm texts, pictures and the test mails. It answers
// ISmtpCancel as well, so that a thread that stops the caller can end a call
// that waits on a dial or a server.
#include "foundation/module_ids.h"
#include "foundation/module_interfaces.h"
#include "mail/mail_client.h"
#include "platform/component_module.h"
#include "platform/file_names.h"

namespace kov {

namespace {

inline constexpr char kSmtpSettingsDialog[] = "SmtpSettingsDialog";

class SmtpClient final : public platform::ModuleObject<ISmtpClient>, public ISmtpCancel {
public:
    HRESULT query_interface(const platform::Guid& iid, void** out) override
    {
        if (out && iid == ISmtpCancel::iid) {
            add_ref();
            *out = static_cast<ISmtpCancel*>(this);
            return platform::S_OK;
        }
        return ModuleObject<ISmtpClient>::query_interface(iid, out);
    }
    uint32_t add_ref() override { return ModuleObject<ISmtpClient>::add_ref(); }
    uint32_t release() override { return ModuleObject<ISmtpClient>::release(); }

    HRESULT Edit() override
    {
        m_client.Edit([] { platform::show_dialog(platform::kMailModule, kSmtpSettingsDialog, nullptr); });
        return platform::S_OK;
    }
    HRESULT Test(int32_t* var) override
    {
        m_client.Test(var);
        return platform::S_OK;
    }
    HRESULT SendSMTPPics(const char* sPictureString, int32_t bShowMes, int32_t* bResult) override
    {
        m_client.SendSMTPPics(sPictureString, bShowMes, bResult);
        return platform::S_OK;
    }
    HRESULT SendSMTPMessage(const char* sMessage, int32_t bShowMes, int32_t* bResult) override
    {
        m_client.SendSMTPMessage(sMessage, bShowMes, bResult);
        return platform::S_OK;
    }
    HRESULT Cancel() override
    {
        m_client.Cancel();
        return platform::S_OK;
    }

private:
    MailClient m_client;
};

constexpr platform::ModuleClass kClasses[] = {
    { class_registration(CLSID_SmtpClient), &platform::create_module_object<SmtpClient> },
};

} // namespace

} // namespace kov

KOV_MODULE(kov::type_library_of(kov::platform::kMailModule), kov::kClasses)
