#include "app/startup.h"

#include "app/options.h"
#include "app/placement.h"
#include "foundation/huge_pages.h"
#include "foundation/simd.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <iostream>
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

void lock_memory() {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) return;
    const int error = errno;
    std::cerr << "skelda-core: warning: mlockall failed: " << std::strerror(error)
              << (error == ENOSYS
                      ? "; core mmap regions remain individually locked, but the general heap may be "
                        "swapped on this OS"
                      : "; memory may be swapped (raise RLIMIT_MEMLOCK or grant the process permission "
                        "to lock memory)")
              << "\n";
}

void apply_process_switches(const StartupValues& startup) {
    if (startup.arena_hugetlb) hugetlb::set_arena_enabled(true);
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
        std::cerr << "skelda-core: " << e.what() << "\n";
        return kExitUsage;
    }

    std::string messages;
    const std::optional<int> refused = complete_configuration(cl, messages);
    std::cerr << messages << std::flush;
    if (refused) return *refused;

    print_simd_line();

    if (!configure_numa(cl.config, cl.startup.numa_target, std::cout, std::cerr)) return kExitFailure;
    std::cout << std::flush;

    lock_memory();

    std::cerr << "skelda-core: the server is not part of this build yet\n";
    return kExitFailure;
}

}  // namespace skelda::core
