// Publishes COUNT files into FOLDER from THREADS threads at once. Every writer
// draws the same name sequence ("n0000", "n0001", ...) so that all of them
// clash on every name. Each file holds 4096 bytes: the line "WRITER THREAD
// ITEM\n" repeated. Says "ready", waits for the start event (none for
// "-"), exits 0 when every publication landed. "named" writes every file
// under a hidden name first, as on a file system without unnamed files.
//   publish_many FOLDER WRITER THREADS COUNT START-EVENT [named]
#include "foundation/unique_file.h"
#include "platform/named_event.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> content(const std::string& line)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < 4096)
        bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.resize(4096);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7)
        return 2;
    const std::string folder = argv[1];
    const std::string writer = argv[2];
    const int threads = std::stoi(argv[3]);
    const int count = std::stoi(argv[4]);
    const std::string event_name = argv[5];
    if (argc == 7 && std::string(argv[6]) == "named")
        kov::use_anonymous_temporaries(false);
    std::optional<kov::platform::NamedEvent> start;
    if (event_name != "-") {
        auto opened = kov::platform::NamedEvent::open(event_name, kov::platform::OpenMode::OpenExisting);
        if (!opened)
            return 3;
        start = std::move(*opened);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (start && !start->wait(kov::platform::Millis(30000)).value_or(false))
        return 4;

    std::atomic<int> failures { 0 };
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int item = 0; item < count; ++item) {
                int next = 0;
                auto names = [&next] {
                    char name[16];
                    std::snprintf(name, sizeof name, "n%04d", next++);
                    return std::string(name);
                };
                auto bytes = content(writer + " " + std::to_string(t) + " " + std::to_string(item) + "\n");
                auto published = kov::publish_unique_file(folder, bytes, names);
                if (!published) {
                    std::fprintf(stderr, "%s\n", published.error().message.c_str());
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    return failures == 0 ? 0 : 1;
}
