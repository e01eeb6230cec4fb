// The computer's audio devices as the device route lists them: each under
// the id that the control page sends back as `input_device`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quilmar::server {

struct ListedDevice {
    long long id = 0;
    std::string name;  // as the system reports it (any bytes)
};

struct DeviceList {
    std::vector<ListedDevice> inputs;   // by ascending id
    std::vector<ListedDevice> outputs;  // by ascending id
    std::optional<long long> default_input;  // -1 when there is none; nothing when it can't be read
};

}  // namespace quilmar::server
