#include "app/startup.h"

#include "app/options.h"
#include "app/placement.h"
#include "app/process_switches.h"
#include "foundation/huge_pages.h"
#include "foundation/memory.h"
#include "foundation/simd.h"
#include "server/server.h"
#include "store/store.h"
#include "foundation/log_line.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace skelda::core {

namespace {

// Start-up's own copy of the replica password is wiped on every way out.
class ReplicaPasswordWipe {
public:
    explicit ReplicaPasswordWipe(ServerConfig& config) : config_(config) {}
    ~ReplicaPasswordWipe() { wipe(); }
    ReplicaPasswordWipe(const ReplicaPasswordWipe&) = delete;
    ReplicaPasswordWipe& operator=(const ReplicaPasswordWipe&) = delete;

    void wipe() noexcept {
        if (config_.replica_auth) wipe_secret(config_.replica_auth->password);
    }

private:
    ServerConfig& config_;
};

void print_simd_line() {
    const simd::Capabilities caps = simd::detect_capabilities();
    auto flag = [](bool on) { return on ? "1" : "0"; };
    std::cout << "skelda-core SIMD caps: selected=" << simd::model_name(simd::selected_model())
              << " sse2=" << flag(caps.sse2) << " neon=" << flag(caps.neon) << " avx2=" << flag(caps.avx2)
              << " avx512f=" << flag(caps.avx512f) << " avx512bw=" << flag(caps.avx512bw)
              << " avx512vl=" << flag(caps.avx512vl) << " lsx=" << flag(caps.lsx)
              << " lasx=" << flag(caps.lasx) << " crc32=" << flag(caps.crc32) << "\n"
              << std::flush;
}

// Locked heap pages cannot be given back (the kernel refuses MADV_DONTNEED on them, so malloc_trim
// frees only the heap's top), and glibc's adaptive threshold moves large allocations into the heap
// once a large one was freed. A fixed threshold keeps every large allocation its own mapping, which
// its free unmaps; the trim threshold is fixed too, so that no free trims the top on every request.
constexpr int kMallocMmapThresholdBytes = 128 << 10;
constexpr int kMallocTrimThresholdBytes = 4 << 20;

void lock_memory() {
    (void)mallopt(M_MMAP_THRESHOLD, kMallocMmapThresholdBytes);
    (void)mallopt(M_TRIM_THRESHOLD, kMallocTrimThresholdBytes);
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return;
    const int error = errno;
    std::cerr << kLogLinePrefix << "warning: mlockall failed: " << std::strerror(error)
              << (error == ENOSYS
                      ? "; core mmap regions remain individually locked, but the general heap may be "
                        "swapped on this OS"
                      : "; memory may be swapped (raise RLIMIT_MEMLOCK or grant the process permission "
                        "to lock memory)")
              << "\n";
}

// An RDB import keeps only lists and sorted sets and no expiry times: the load line says what
// else the file held, so that nothing is dropped without a word.
std::string rdb_import_summary(const SnapshotLoadResult& loaded) {
    if (!loaded.rdb) return {};
    auto count = [](std::uint64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return "; RDB import keeps lists and sorted sets only: skipped " +
           count(loaded.skipped_strings, "string", "strings") + ", " +
           count(loaded.skipped_sets, "set", "sets") + ", " + count(loaded.skipped_hashes, "hash", "hashes") +
           ", " + count(loaded.expired_keys, "expired key", "expired keys") + "; ignored the expiry of " +
           count(loaded.ignored_expiries, "key", "keys");
}

// The operator's --load may name any path; the stream is closed before the server starts.
bool load_snapshot(Store& store, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << kLogLinePrefix << "cannot open snapshot: " << path << "\n";
        return false;
    }
    try {
        const SnapshotLoadResult loaded = store.load(in);
        std::cout << kLogLinePrefix << "loaded " << loaded.members << " members across " << loaded.keys
                  << " keys from " << path << (loaded.accelerated ? " (accelerated)" : " (rebuilt)")
                  << rdb_import_summary(loaded) << "\n"
                  << std::flush;
    } catch (const std::exception& e) {
        std::cerr << kLogLinePrefix << "failed to load snapshot: " << e.what() << "\n";
        return false;
    }
    return true;
}

}  // namespace

int run_startup(int argc, char** argv) {
    ParseResult parsed = parse_command_line(argc, argv);
    std::cerr << parsed.error_output << std::flush;
    if (parsed.exit_status) return *parsed.exit_status;
    CommandLine& cl = parsed.command_line;
    ReplicaPasswordWipe password_wipe(cl.config);
    apply_process_switches(cl.startup);

    try {
        simd::configure(cl.startup.simd_model);
    } catch (const std::invalid_argument& e) {
        std::cerr << kLogLinePrefix << e.what() << "\n";
        return kExitUsage;
    }

    std::string messages;
    const std::optional<int> refused = complete_configuration(cl, messages);
    std::cerr << messages << std::flush;
    if (refused) return *refused;

    print_simd_line();

    if (!configure_numa(cl.config, cl.startup.numa_target, std::cout, std::cerr)) return kExitFailure;
    std::cout << std::flush;
    // Unlike a huge-page ring, the arenas' huge pages are optional: the server runs on without
    // them, but says so rather than leave the operator to think the option took effect.
    if (hugetlb::arena_enabled() && !hugetlb::hugepages_available()) {
        log_line(LogTo::err,
                 "--arena-hugetlb: no huge pages available (no huge page size, or none reserved -- see "
                 "/proc/meminfo HugePages_Free); arena blocks stay on ordinary pages, and BGSAVE stays "
                 "refused\n");
    }

    lock_memory();

    std::unique_ptr<Store> store;
    try {
        store = std::make_unique<Store>(cl.store);
    } catch (const MaxMemoryExceeded&) {
        std::cerr << kLogLinePrefix << "--maxmemory is below the server's initial tracked memory footprint\n";
        return kExitFailure;
    } catch (const std::exception& e) {
        // Arenas that cannot be built, for example: a run-time failure, not a crash.
        std::cerr << kLogLinePrefix << e.what() << "\n";
        return kExitFailure;
    }

    if (cl.startup.snapshot_path && !load_snapshot(*store, *cl.startup.snapshot_path)) return kExitFailure;

    int status = kExitFailure;
    {
        Server server(cl.config, *store);
        // The server holds its own copy of the password now.
        password_wipe.wipe();
        status = server.run();
    }
    store.reset();
    return status;
}

}  // namespace skelda::core
