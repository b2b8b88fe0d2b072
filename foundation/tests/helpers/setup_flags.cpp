// Sets one flag of the first-run record over and over, 1 and 0 in turn, and
// ends with it set; after every set the flag must read back as set. Says
// "ready" and starts when the start event is set.
//   setup_flags FIELD ROUNDS START-EVENT     FIELD: connection, email, cameras, http, smtp, update
// Exit status 0 when every read-back matched.
#include "foundation/setup_progress.h"
#include "platform/named_event.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    kov::SetupProgress progress;
    using Setter = void (kov::SetupProgress::*)(int32_t);
    using Getter = int32_t (kov::SetupProgress::*)();
    struct Field {
        const char* name;
        Setter set;
        Getter get;
    };
    const Field fields[] = {
        { "connection", &kov::SetupProgress::SetConnectionConfigured, &kov::SetupProgress::GetConnectionConfigured },
        { "email", &kov::SetupProgress::SetEmailAddressesDone, &kov::SetupProgress::GetEmailAddressesDone },
        { "cameras", &kov::SetupProgress::SetCamerasDone, &kov::SetupProgress::GetCamerasDone },
        { "http", &kov::SetupProgress::SetHttpServerDone, &kov::SetupProgress::GetHttpServerDone },
        { "smtp", &kov::SetupProgress::SetSmtpDone, &kov::SetupProgress::GetSmtpDone },
        { "update", &kov::SetupProgress::SetUpdateClosedWithoutInstall, &kov::SetupProgress::GetUpdateClosedWithoutInstall },
    };
    const Field* field = nullptr;
    for (const auto& candidate : fields) {
        if (std::strcmp(candidate.name, argv[1]) == 0)
            field = &candidate;
    }
    if (!field)
        return 2;
    const int rounds = std::atoi(argv[2]);
    auto start = kov::platform::NamedEvent::open(argv[3], kov::platform::OpenMode::OpenExisting);
    if (!start)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!start->wait(kov::platform::Millis(30000)).value_or(false))
        return 4;

    for (int round = 0; round < rounds; ++round) {
        int32_t value = round % 2 == 0 ? 1 : 0;
        if (round == rounds - 1)
            value = 1;
        (progress.*field->set)(value);
        if ((progress.*field->get)() != value) {
            std::printf("lost %d in round %d\n", value, round);
            return 5;
        }
    }
    return 0;
}
