// Windows only: lists every active render endpoint and reads its ID and the
// mute state of its endpoint volume. Any failed call fails the whole list.
// COM is not set up here: the lister keeps the multithreaded apartment alive
// for its whole life (MtaUsage).
#include "audio_safety/windows_endpoints.hpp"

#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <endpointvolume.h>
#include <propidl.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace audio_safety {

namespace {

void succeed(HRESULT result, const char* what) {
    if (FAILED(result)) {
        throw std::runtime_error(what);
    }
}

// Holds one COM interface reference and releases it.
template <class Interface>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    Interface** put() {
        reset();
        return &pointer_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

private:
    void reset() {
        if (pointer_) {
            pointer_->Release();
            pointer_ = nullptr;
        }
    }
    Interface* pointer_ = nullptr;
};

// A text that COM allocated for us.
class CoTaskText {
public:
    CoTaskText() = default;
    ~CoTaskText() { CoTaskMemFree(text_); }
    CoTaskText(const CoTaskText&) = delete;
    CoTaskText& operator=(const CoTaskText&) = delete;

    LPWSTR* put() { return &text_; }
    const wchar_t* get() const { return text_; }

private:
    LPWSTR text_ = nullptr;
};

std::string utf8(const wchar_t* text) {
    if (!text || !*text) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) {
        throw std::runtime_error("endpoint ID is not valid UTF-16");
    }
    std::string converted(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, converted.data(), size,
                            nullptr, nullptr) != size) {
        throw std::runtime_error("endpoint ID conversion");
    }
    converted.pop_back();  // the terminating zero
    return converted;
}

// The endpoint's friendly name ("扬声器 (Realtek High Definition Audio)"),
// PKEY_Device_FriendlyName; "" when it cannot be read: a name only shows.
std::string friendly_name(IMMDevice& device) {
    static const PROPERTYKEY FRIENDLY_NAME = {
        {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
    ComRef<IPropertyStore> store;
    if (FAILED(device.OpenPropertyStore(STGM_READ, store.put()))) return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    if (SUCCEEDED(store->GetValue(FRIENDLY_NAME, &value)) && value.vt == VT_LPWSTR) {
        try {
            name = utf8(value.pwszVal);
        } catch (const std::runtime_error&) {
            name.clear();
        }
    }
    PropVariantClear(&value);
    return name;
}

}  // namespace

MtaUsage::MtaUsage() noexcept {
    try {
        std::thread([this] {
            CO_MTA_USAGE_COOKIE cookie = nullptr;
            if (SUCCEEDED(CoIncrementMTAUsage(&cookie))) cookie_ = cookie;
        }).join();
    } catch (const std::system_error&) {
        // No thread to be had: nothing held, and every listing fails.
    }
}

MtaUsage::~MtaUsage() {
    if (cookie_ != nullptr) CoDecrementMTAUsage(static_cast<CO_MTA_USAGE_COOKIE>(cookie_));
}

std::vector<Endpoint> list_render_endpoints(bool with_names) {
    ComRef<IMMDeviceEnumerator> enumerator;
    succeed(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                             __uuidof(IMMDeviceEnumerator), enumerator.put_void()),
            "device enumerator");
    ComRef<IMMDeviceCollection> collection;
    succeed(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put()),
            "render endpoints");
    UINT count = 0;
    succeed(collection->GetCount(&count), "endpoint count");

    std::vector<Endpoint> endpoints;
    endpoints.reserve(count);
    for (UINT index = 0; index < count; ++index) {
        ComRef<IMMDevice> device;
        succeed(collection->Item(index, device.put()), "endpoint");
        CoTaskText id;
        succeed(device->GetId(id.put()), "endpoint ID");
        ComRef<IAudioEndpointVolume> volume;
        succeed(device->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                 volume.put_void()),
                "endpoint volume");
        BOOL muted = FALSE;
        succeed(volume->GetMute(&muted), "endpoint mute");
        endpoints.push_back(Endpoint{utf8(id.get()), muted != FALSE, with_names ? friendly_name(*device.get()) : ""});
    }
    return endpoints;
}

std::vector<Endpoint> ComRenderEndpoints::list() {
    if (!mta_.held()) throw std::runtime_error("COM multithreaded apartment");
    return list_render_endpoints();
}

std::vector<Endpoint> ComRenderEndpoints::list_named() {
    if (!mta_.held()) throw std::runtime_error("COM multithreaded apartment");
    return list_render_endpoints(true);
}

}  // namespace audio_safety
