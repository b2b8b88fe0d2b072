// Posts alarm messages from THREADS threads, COUNT each, all stamped with the
// same second (a fixed clock at EPOCH-SECONDS), so that every poster draws
// the same first name. The texts are "WRITER THREAD ITEM". Says "ready",
// waits for the start event; exits 0 when every post returned.
//   post_messages WRITER THREADS COUNT EPOCH-SECONDS START-EVENT
#include "foundation/message_poster.h"
#include "platform/clock.h"
#include "platform/named_event.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    const std::string writer = argv[1];
    const int threads = std::stoi(argv[2]);
    const int count = std::stoi(argv[3]);
    kov::platform::FakeClock clock(kov::platform::SystemTime {} + std::chrono::seconds(std::stoll(argv[4])));
    auto start = kov::platform::NamedEvent::open(argv[5], kov::platform::OpenMode::OpenExisting);
    if (!start)
        return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    if (!start->wait(kov::platform::Millis(30000)).value_or(false))
        return 4;
    // Only now: a fixed clock lets no wait block.
    kov::platform::set_clock_for_testing(&clock);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            kov::MessagePoster poster;
            for (int item = 0; item < count; ++item)
                poster.Post(writer + " " + std::to_string(t) + " " + std::to_string(item));
        });
    }
    for (auto& worker : workers)
        worker.join();
    kov::platform::set_clock_for_testing(nullptr);
    return 0;
}
