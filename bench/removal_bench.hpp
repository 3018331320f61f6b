#pragma once

namespace qm::bench {

// `config smart-cleanup` and the restore's removal of what the ledger tracks, each over 300, 3,000
// and 10,000 profiles of which a tenth are tracked bridges, or over 30 for a smoke run.
void register_removal_benchmarks(bool smoke);

}  // namespace qm::bench
