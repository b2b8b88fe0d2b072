// Calls one method of the mail client in a process of its own, so that a test
// can run it under another account: smtp_caller message|pictures|test|edit
// [picture]. Prints the out-parameter as the call left it (77 before) and
// whether the dialog was asked for.
#include "mail/mail_client.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string method = argv[1];
    const char* picture = argc > 2 ? argv[2] : "";
    kov::MailClient client;
    int32_t result = 77;
    bool dialog = false;
    if (method == "message")
        client.SendSMTPMessage("Motion", 0, &result);
    else if (method == "pictures")
        client.SendSMTPPics(picture, 0, &result);
    else if (method == "test")
        client.Test(&result);
    else if (method == "edit")
        client.Edit([&] { dialog = true; });
    else
        return 2;
    std::printf("result=%d dialog=%d\n", int(result), dialog ? 1 : 0);
    return 0;
}
