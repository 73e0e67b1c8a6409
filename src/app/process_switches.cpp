/*
 * Carries two start-up switches into process-wide state: an absent block_shrink changes nothing,
 * and arena_hugetlb can only turn on.
 */
#include "app/process_switches.h"

#include "foundation/huge_pages.h"
#include "types/zset/score_index.h"

namespace skelda::core {

void apply_process_switches(const StartupValues& startup) {
    if (startup.block_shrink) ZSetScoreIndex::set_block_trim_enabled(*startup.block_shrink);
    if (startup.arena_hugetlb) hugetlb::set_arena_enabled(true);
}

}  // namespace skelda::core
