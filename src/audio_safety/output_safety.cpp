#include "audio_safety/output_safety.hpp"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include <exception>
#include <utility>

namespace audio_safety {

namespace {

constexpr const char* DEVICES_CHANGED =
    "电脑声音输出设备发生变化，已紧急停止；请重新检查后手动启动。";

OutputCheck unsafe(std::string reason) {
    return OutputCheck{false, {}, std::move(reason)};
}

}  // namespace

boost::json::object output_check_json(const OutputCheck& check) {
    boost::json::array devices;
    devices.reserve(check.devices.size());
    for (const DeviceId& device : check.devices) {
        if (const auto* number = std::get_if<std::uint32_t>(&device)) {
            devices.emplace_back(static_cast<std::uint64_t>(*number));
        } else {
            devices.emplace_back(boost::json::string(std::get<std::string>(device)));
        }
    }
    boost::json::object object;
    object["safe"] = check.safe;
    object["devices"] = std::move(devices);
    object["reason"] = check.reason;
    return object;
}

OutputCheck OutputSafety::snapshot() {
    try {
        return read_outputs();
    } catch (const OutputSafetyError& error) {
        return unsafe(error.what());
    } catch (...) {
        return unsafe(failure_message());
    }
}

DeviceList OutputSafety::check(const std::optional<DeviceList>& expected_devices) {
    OutputCheck current = snapshot();
    if (!current.safe) {
        throw OutputSafetyError(current.reason);
    }
    if (expected_devices && *expected_devices != current.devices) {
        throw OutputSafetyError(DEVICES_CHANGED);
    }
    return std::move(current.devices);
}

boost::json::value audio_safety_route(OutputSafety& safety) {
    return output_check_json(safety.snapshot());
}

boost::json::value output_names_route(OutputSafety& safety) {
    boost::json::array outputs;
    try {
        for (const NamedOutput& output : safety.named_outputs()) {
            outputs.push_back(boost::json::object{{"id", output.id}, {"name", output.name}, {"muted", output.muted}});
        }
    } catch (...) {
        outputs.clear();
    }
    return boost::json::object{{"outputs", std::move(outputs)}};
}

}  // namespace audio_safety
