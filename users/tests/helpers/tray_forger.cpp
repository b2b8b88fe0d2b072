// A program of an account that claims both KOVRA groups in the tray buffer
// (administrator 1, user 1), as any local user could.
#include "foundation/tray_buffer.h"

int main()
{
    kov::TrayBuffer buffer;
    if (!buffer.Open(kov::platform::Access::ReadWrite))
        return 3;
    buffer.Read();
    buffer.SetAdministratorFlag(1);
    buffer.SetUserFlag(1);
    return buffer.Write() ? 0 : 4;
}
