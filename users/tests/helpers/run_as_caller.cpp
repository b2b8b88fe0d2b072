// Calls RunAsUser as the console would: `run_as_caller ACCOUNT PROGRAM
// [RUNS]`, the password in the environment variable RUN_AS_PASSWORD (so a
// test can see that nothing of the caller's environment reaches the
// program). For each run one line: "ran=R uid=U exit=E admin=A user=S",
// where admin and user are the caller's own decision (account_membership),
// -1 where there is nothing to say.
#include "foundation/account_checks.h"
#include "users/run_as_user.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_as_caller ACCOUNT PROGRAM [RUNS]\n");
        return 2;
    }
    const char* password = std::getenv("RUN_AS_PASSWORD");
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    for (int i = 0; i < runs; ++i) {
        auto result = kov::RunAsUser(argv[1], password ? password : "", argv[2]);
        int admin = -1;
        int user = -1;
        if (result.uid) {
            if (auto membership = kov::account_membership(*result.uid); membership.ok()) {
                admin = membership->kovra_administrator;
                user = membership->kovra_user;
            }
        }
        std::printf("ran=%d uid=%ld exit=%d admin=%d user=%d\n", result.ran ? 1 : 0,
            result.uid ? long(*result.uid) : -1L, result.exit_status.value_or(-1), admin, user);
        std::fflush(stdout);
    }
    return 0;
}
