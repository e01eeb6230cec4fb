#include "audio_safety/endpoint_output_safety.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include "audio_safety/windows_endpoints.hpp"
#endif

namespace audio_safety {

namespace {

constexpr const char* NO_ENDPOINT = "未发现可核验的声音输出，已阻止翻译。";
constexpr const char* NOT_MUTED = "电脑输出未静音。请将所有播放设备静音后再开始翻译。";
constexpr const char* WINDOWS_FAILED = "无法确认 Windows 输出已静音，已阻止翻译。";

}  // namespace

EndpointOutputSafety::EndpointOutputSafety(std::unique_ptr<EndpointLister> lister)
    : lister_(std::move(lister)) {
    if (!lister_) {
        throw std::invalid_argument("an endpoint guard needs a lister");
    }
}

OutputCheck EndpointOutputSafety::read_outputs() {
    std::vector<Endpoint> endpoints = lister_->list();
    const bool unidentified = std::any_of(endpoints.begin(), endpoints.end(),
                                          [](const Endpoint& e) { return e.id.empty(); });
    if (endpoints.empty() || unidentified) {
        throw OutputSafetyError(NO_ENDPOINT);
    }
    const bool all_muted = std::all_of(endpoints.begin(), endpoints.end(),
                                       [](const Endpoint& e) { return e.muted; });
    std::vector<std::string> ids;
    ids.reserve(endpoints.size());
    for (Endpoint& endpoint : endpoints) {
        ids.push_back(std::move(endpoint.id));
    }
    // UTF-8 byte order is character order.
    std::sort(ids.begin(), ids.end());
    DeviceList devices(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    if (!all_muted) {
        return OutputCheck{false, std::move(devices), NOT_MUTED};
    }
    return OutputCheck{true, std::move(devices), ""};
}

std::vector<NamedOutput> EndpointOutputSafety::named_outputs() {
    std::vector<NamedOutput> outputs;
    for (Endpoint& endpoint : lister_->list_named()) {
        std::string name = endpoint.name.empty() ? endpoint.id : std::move(endpoint.name);
        outputs.push_back(NamedOutput{std::move(endpoint.id), std::move(name), endpoint.muted});
    }
    return outputs;
}

#ifdef _WIN32
WindowsOutputSafety::WindowsOutputSafety()
    : EndpointOutputSafety(std::make_unique<ComRenderEndpoints>()) {}
#endif

WindowsOutputSafety::WindowsOutputSafety(std::unique_ptr<EndpointLister> lister)
    : EndpointOutputSafety(std::move(lister)) {}

const char* WindowsOutputSafety::failure_message() const noexcept {
    return WINDOWS_FAILED;
}

}  // namespace audio_safety
