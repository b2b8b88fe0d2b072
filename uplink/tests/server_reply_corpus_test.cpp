// Replays the reply fuzz target's seed corpus under the ordinary build's sanitizers.
#include "tests/support/fuzz_corpus.h"

TEST(ServerReplyCorpus, EverySeedPassesTheFuzzChecks)
{
    EXPECT_GE(kov::testing::replay_fuzz_corpus(KOVRA_FUZZ_CORPUS_DIR), 5u);
}
