// Times the Windows output guard's read of the outputs (a full `snapshot`:
// every active render endpoint listed with its mute state) on Windows or
// under Wine, in two ways side by side in one process:
//   - "COM per check": COM's multithreaded apartment set up and torn down
//     around every listing, as the guard did before;
//   - "MTA kept": the guard as built, whose lister keeps the apartment alive
//     for its whole life, so a check sets nothing up.
// The rounds alternate (per check, kept, per check, ...) so that a busy
// machine hurts both alike; each round runs on a thread of its own that
// never set up COM, like the capture thread. Minimum, median, 99th
// percentile and maximum in microseconds; on a busy machine the minimum
// and the median are the figures to compare.
//   bench_output_guard_windows [checks per round, default 50] [rounds, default 10]
// Under Wine the endpoints always read "not muted" (Wine does not keep a
// mute state between endpoint volume objects), so each snapshot is unsafe;
// it has read every endpoint all the same, which is what is timed.
#include "audio_safety/endpoint_output_safety.hpp"
#include "audio_safety/windows_endpoints.hpp"

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The guard's former listing: COM set up on the calling thread for one
// listing and torn down after it.
class ComPerCheck final : public audio_safety::EndpointLister {
public:
    std::vector<audio_safety::Endpoint> list() override {
        const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(result)) throw std::runtime_error("COM initialisation");
        struct Uninitialise {
            ~Uninitialise() { CoUninitialize(); }
        } uninitialise;
        return audio_safety::list_render_endpoints();
    }
};

struct Figures {
    std::vector<double> micros;
    audio_safety::OutputCheck last;

    // With `micros` sorted.
    double at(double share) const {
        return micros[std::min<std::size_t>(micros.size() - 1, static_cast<std::size_t>(share * micros.size()))];
    }
};

// One round: `checks` snapshots, one after the other, on a thread of its own
// that never set up COM, as the capture thread checks once per block.
void measure(audio_safety::WindowsOutputSafety& guard, int checks, Figures& figures) {
    std::thread([&] {
        figures.last = guard.snapshot();  // warm-up: the first listing loads the audio driver
        for (int i = 0; i < checks; ++i) {
            const auto started = Clock::now();
            figures.last = guard.snapshot();
            figures.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        }
    }).join();
}

std::string system_name() {
    using Version = const char* CDECL();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto version =
        ntdll ? reinterpret_cast<Version*>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
              : nullptr;
    return version ? std::string("Wine ") + version() : std::string("Windows");
}

}  // namespace

int main(int argc, char** argv) {
    const int checks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    try {
        Figures per_check;
        Figures kept;
        for (int round = 0; round < rounds; ++round) {
            {
                audio_safety::WindowsOutputSafety guard(std::make_unique<ComPerCheck>());
                measure(guard, checks, per_check);
            }
            {
                audio_safety::WindowsOutputSafety guard;  // the product's guard
                measure(guard, checks, kept);
            }
        }
        std::sort(per_check.micros.begin(), per_check.micros.end());
        std::sort(kept.micros.begin(), kept.micros.end());
        std::printf("output guard snapshot, Windows Core Audio on %s, %zu endpoints, %d rounds of %d checks\n",
                    system_name().c_str(), kept.last.devices.size(), rounds, checks);
        std::printf("  %-22s %10s %10s %10s %10s\n", "", "min us", "median us", "p99 us", "max us");
        std::printf("  %-22s %10.1f %10.1f %10.1f %10.1f\n", "COM per check (before)", per_check.micros.front(),
                    per_check.at(0.5), per_check.at(0.99), per_check.micros.back());
        std::printf("  %-22s %10.1f %10.1f %10.1f %10.1f\n", "MTA kept (after)", kept.micros.front(), kept.at(0.5),
                    kept.at(0.99), kept.micros.back());
        std::printf("  ratio before/after: min %.2fx, median %.2fx\n", per_check.micros.front() / kept.micros.front(),
                    per_check.at(0.5) / kept.at(0.5));
        std::printf("  last snapshot: %s%s\n", kept.last.safe ? "safe" : "unsafe, ", kept.last.reason.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_output_guard_windows: %s\n", error.what());
        return 1;
    }
}
