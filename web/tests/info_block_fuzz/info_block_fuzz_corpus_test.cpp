// Replays the information block fuzz target's seed corpus under the ordinary
// build's sanitizers.
#include "tests/support/fuzz_corpus.h"

TEST(InfoBlockFuzzCorpus, EverySeedPassesTheFuzzChecks)
{
    EXPECT_GE(kov::testing::replay_fuzz_corpus(KOVRA_INFO_BLOCK_FUZZ_CORPUS_DIR), 4u);
}
