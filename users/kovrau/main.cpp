// kovrau: the log-in probe. Started under the account being logged in, it
// writes that account's membership of the two KOVRA groups and its session
// into the tray buffer, keeping the rest of the record, and ends. It shows
// nothing: without a prompter, an account check's error goes to its error
// output. Its answer is only informative; root decides a log-in itself.
#include "foundation/account_checks.h"
#include "foundation/tray_buffer.h"

#include <cstdio>

int main()
{
    kov::TrayBuffer buffer;
    if (!buffer.Open(kov::platform::Access::ReadWrite)) {
        std::fprintf(stderr, "kovrau: the tray buffer cannot be opened: %s\n", buffer.OpenError().message.c_str());
        return 0;
    }
    buffer.Read();
    buffer.SetAdministratorFlag(kov::SystemAccountCheck::IsKovraAdministrator() ? 1 : 0);
    buffer.SetUserFlag(kov::SystemAccountCheck::IsKovraUser() ? 1 : 0);
    buffer.SetSessionId(int32_t(kov::SystemAccountCheck::CurrentSessionId()));
    if (!buffer.Write())
        std::fprintf(stderr, "kovrau: the tray buffer cannot be written\n");
    buffer.Close();
    return 0;
}
