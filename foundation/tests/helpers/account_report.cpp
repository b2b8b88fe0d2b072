// Prints what the account checks answer for this process, on one line:
// "system=S admin=A kovra_admin=K kovra_user=U session=N".
#include "foundation/account_checks.h"

#include <cstdio>

int main()
{
    using kov::SystemAccountCheck;
    std::printf("system=%d admin=%d kovra_admin=%d kovra_user=%d session=%u\n", SystemAccountCheck::IsLocalSystem(),
        SystemAccountCheck::IsAdministrator(), SystemAccountCheck::IsKovraAdministrator(),
        SystemAccountCheck::IsKovraUser(), SystemAccountCheck::CurrentSessionId());
    return 0;
}
