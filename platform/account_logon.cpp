/*
 * Takes one PAM transaction from start to end and ties it to the life of an object. open() checks
 * its arguments, copies the password into the Secret inside a heap-allocated Handle and runs
 * authentication, account check, credentials and session in that order, while PAM calls back into
 * converse() for the password. Flags set after the later steps tell end() what to undo, so a
 * log-on refused halfway unwinds only what was established. Destruction and move assignment both
 * go through end().
 */
#include "platform/account_logon.h"

#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string.h>

namespace kov::platform {

namespace {

// The one buffer the password lives in while PAM may ask for it.
struct Secret {
    // One byte more than the longest password, so 63 bytes fill indexes 0 to 62 and the last stays
    // NUL.
    char text[kMaxLogOnPassword + 1] {};
    size_t length { 0 };
    // Tells an empty password from a wiped one, since both have length 0; converse() refuses to
    // answer once this is false.
    bool held { false };

    // explicit_bzero is not optimised away, as a plain memset before destruction could be. Wiping
    // twice does no harm, and open() followed by end() does so.
    void wipe()
    {
        ::explicit_bzero(text, sizeof text);
        length = 0;
        held = false;
    }
    ~Secret() { wipe(); }
};

// Walks the whole array, so slots without an answer must be null. strlen covers each full copy
// because open() refuses passwords that hold a NUL.
void free_responses(pam_response* responses, int count)
{
    for (int i = 0; i < count; ++i) {
        if (char* answer = responses[i].resp) {
            ::explicit_bzero(answer, std::strlen(answer));
            std::free(answer);
        }
    }
    std::free(responses);
}

// Answers a hidden prompt with the password; shows nothing and answers no
// other question (the account is named from the start). Messages PAM only
// wants shown are dropped: a log-on has no one to show them to.
int converse(int count, const pam_message** messages, pam_response** answers, void* data)
{
    auto* secret = static_cast<Secret*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !answers)
        return PAM_CONV_ERR;
    // Zeroed, so messages that need no answer keep a null resp and free_responses() can run at any
    // point in the loop.
    auto* responses = static_cast<pam_response*>(std::calloc(size_t(count), sizeof(pam_response)));
    if (!responses)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF: {
            // The case for a module that prompts after open() has wiped the password: the
            // conversation fails instead of offering an empty one.
            if (!secret->held) {
                free_responses(responses, count);
                return PAM_CONV_ERR;
            }
            // Each prompt gets its own malloc'd copy, because PAM takes over the responses and
            // releases them with free().
            auto* answer = static_cast<char*>(std::malloc(secret->length + 1));
            if (!answer) {
                free_responses(responses, count);
                return PAM_BUF_ERR;
            }
            std::memcpy(answer, secret->text, secret->length);
            answer[secret->length] = '\0';
            responses[i].resp = answer;
            break;
        }
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            free_responses(responses, count);
            return PAM_CONV_ERR;
        }
    }
    *answers = responses;
    return PAM_SUCCESS;
}

} // namespace

// Lives on the heap so that the address of `secret`, which PAM holds, stays the same when the
// AccountLogOn is moved.
struct AccountLogOn::Handle {
    pam_handle_t* pam { nullptr };
    Secret secret;
    bool credentials { false };
    bool session { false };
    // The latest status, handed to pam_end() so that the modules' cleanup can see how the
    // transaction ended.
    int last { PAM_SUCCESS };
};

AccountLogOn::AccountLogOn(std::unique_ptr<Handle> handle)
    : m_handle(std::move(handle))
{
}

AccountLogOn::AccountLogOn(AccountLogOn&&) noexcept = default;

AccountLogOn& AccountLogOn::operator=(AccountLogOn&& other) noexcept
{
    // Without this test a self-assignment would end the very log-on it is meant to keep.
    if (this != &other) {
        end();
        m_handle = std::move(other.m_handle);
        m_user = std::move(other.m_user);
    }
    return *this;
}

AccountLogOn::~AccountLogOn()
{
    end();
}

void AccountLogOn::end()
{
    // A moved-from object has no handle, so destroying it does nothing.
    if (!m_handle)
        return;
    Handle& handle = *m_handle;
    // Undone in the reverse order of open(): the session first, then the credentials, and
    // pam_end() last because the other calls need its handle.
    if (handle.session)
        handle.last = ::pam_close_session(handle.pam, 0);
    if (handle.credentials)
        handle.last = ::pam_setcred(handle.pam, PAM_DELETE_CRED);
    ::pam_end(handle.pam, handle.last);
    handle.secret.wipe();
    m_handle.reset();
}

Result<AccountLogOn> AccountLogOn::open(const std::string& account, std::string_view password)
{
    // PAM reads a C string, so "ab", a NUL and "cd" would be tried as just "ab"; such a password
    // is refused instead of cut short.
    if (password.size() > kMaxLogOnPassword || password.find('\0') != std::string_view::npos)
        return make_error(ErrorCode::InvalidArgument, "a password may hold at most 63 bytes and no NUL");
    if (account.empty() || account.find('\0') != std::string::npos)
        return make_error(ErrorCode::InvalidArgument, "no account to log on");

    auto handle = std::make_unique<Handle>();
    std::memcpy(handle->secret.text, password.data(), password.size());
    handle->secret.length = password.size();
    handle->secret.held = true;

    // PAM keeps its own copy of this structure; the secret it points to
    // lives in the handle as long as PAM does.
    const pam_conv conversation { &converse, &handle->secret };
    int status = ::pam_start(kLogOnService, account.c_str(), &conversation, &handle->pam);
    if (status != PAM_SUCCESS) {
        handle->secret.wipe();
        return make_error(ErrorCode::Io, "PAM could not start the log-on service \"" + std::string(kLogOnService) + "\"");
    }
    // From here every return is cleaned up by end(). The reference below points into the heap
    // Handle, so moving `logon` does not disturb it.
    AccountLogOn logon(std::move(handle));
    Handle& pam = *logon.m_handle;

    // Reads `status` by reference, so it reports the step that just failed. Refusals of the
    // account become AccessDenied, an expired password among them; other failures, such as
    // PAM_SYSTEM_ERR, become Io.
    auto refused = [&](const char* step) {
        pam.last = status;
        return make_error(status == PAM_USER_UNKNOWN || status == PAM_AUTH_ERR || status == PAM_PERM_DENIED
                    || status == PAM_ACCT_EXPIRED || status == PAM_NEW_AUTHTOK_REQD || status == PAM_MAXTRIES
                    || status == PAM_CRED_INSUFFICIENT || status == PAM_AUTHINFO_UNAVAIL
                ? ErrorCode::AccessDenied
                : ErrorCode::Io,
            std::string(step) + " for " + account + ": " + ::pam_strerror(pam.pam, status));
    };

    status = ::pam_authenticate(pam.pam, PAM_DISALLOW_NULL_AUTHTOK);
    // PAM has had what it needs of the password.
    pam.secret.wipe();
    if (status != PAM_SUCCESS)
        return refused("authentication");
    status = ::pam_acct_mgmt(pam.pam, PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS)
        return refused("account check");
    status = ::pam_setcred(pam.pam, PAM_ESTABLISH_CRED);
    if (status != PAM_SUCCESS)
        return refused("credentials");
    // Set only after success, so that end() never deletes credentials that were not established.
    pam.credentials = true;
    status = ::pam_open_session(pam.pam, 0);
    if (status != PAM_SUCCESS)
        return refused("session");
    pam.session = true;

    // The string belongs to PAM and goes away with the handle, hence the copy into m_user.
    const void* user = nullptr;
    if (::pam_get_item(pam.pam, PAM_USER, &user) == PAM_SUCCESS && user)
        logon.m_user = static_cast<const char*>(user);
    else
        logon.m_user = account;
    return logon;
}

std::vector<std::string> AccountLogOn::environment() const
{
    std::vector<std::string> variables;
    if (!m_handle)
        return variables;
    // The list is a copy owned by the caller: each string is freed in the loop and the array after
    // it.
    char** list = ::pam_getenvlist(m_handle->pam);
    if (!list)
        return variables;
    for (char** item = list; *item; ++item) {
        variables.emplace_back(*item);
        std::free(*item);
    }
    std::free(list);
    return variables;
}

} // namespace kov::platform
