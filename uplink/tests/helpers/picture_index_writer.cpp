// Sets the local path of every record of a picture index whose number has the
// given parity, `rounds` times over, as a second process beside the test.
// Usage: picture_index_writer PATH PARITY RECORDS ROUNDS
#include "uplink/picture_index.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    kov::PictureIndex index(argv[1]);
    const unsigned parity = unsigned(std::atoi(argv[2]));
    const unsigned records = unsigned(std::atoi(argv[3]));
    const int rounds = std::atoi(argv[4]);
    for (int round = 0; round < rounds; ++round) {
        for (unsigned n = parity; n < records; n += 2) {
            auto done = index.SetLocalPath("/pictures/" + std::to_string(n) + ".jpg", n);
            if (!done) {
                std::fprintf(stderr, "%s\n", done.error().message.c_str());
                return 1;
            }
        }
    }
    return 0;
}
