#include "obs_link/program_sources.hpp"

#include <boost/json.hpp>

#include <set>

namespace obs_link {
namespace json = boost::json;

namespace {

std::string text_of(const json::object& object, const char* key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

const json::array& array_of(const json::object& object, const char* key) {
    static const json::array empty;
    const auto* value = object.if_contains(key);
    return value && value->is_array() ? value->as_array() : empty;
}

std::string program_scene(ObsLink& link) {
    return text_of(link.request("GetCurrentProgramScene"), "currentProgramSceneName");
}

// Puts `name` into the program scene, or shows its item there.
void show_in_program_scene(ObsLink& link, const std::string& name) {
    const std::string scene = program_scene(link);
    const auto items = link.request("GetSceneItemList", {{"sceneName", scene}});
    for (const auto& entry : array_of(items, "sceneItems")) {
        if (!entry.is_object()) continue;
        const auto& item = entry.as_object();
        if (text_of(item, "sourceName") != name) continue;
        const auto* enabled = item.if_contains("sceneItemEnabled");
        if (enabled && enabled->is_bool() && enabled->as_bool()) return;
        link.request("SetSceneItemEnabled",
                     {{"sceneName", scene}, {"sceneItemId", item.at("sceneItemId")}, {"sceneItemEnabled", true}});
        return;
    }
    link.request("CreateSceneItem", {{"sceneName", scene}, {"sourceName", name}, {"sceneItemEnabled", true}});
}

void audio_parts(ObsLink& link, const std::string& name) {
    link.request("SetInputAudioMonitorType", {{"inputName", name}, {"monitorType", MONITOR_OFF}});
    link.request("SetInputMute", {{"inputName", name}, {"inputMuted", false}});
    const auto volume = link.request("GetInputVolume", {{"inputName", name}});
    const auto* mul = volume.if_contains("inputVolumeMul");
    if (mul && mul->is_number() && mul->to_number<double>() <= 0.0)
        link.request("SetInputVolume", {{"inputName", name}, {"inputVolumeDb", 0.0}});
}

// A name no input of OBS has yet: `base`, or `base` with a number.
std::string free_name(ObsLink& link, const std::string& base) {
    std::set<std::string> taken;
    const auto inputs = link.request("GetInputList");
    for (const auto& entry : array_of(inputs, "inputs"))
        if (entry.is_object()) taken.insert(text_of(entry.as_object(), "inputName"));
    std::string name = base;
    for (int n = 2; taken.count(name); ++n) name = base + " " + std::to_string(n);
    return name;
}

json::object voice_settings(const PageAddresses& pages) {
    return {{"url", pages.voice()}, {"reroute_audio", true}, {"shutdown", false}, {"restart_when_active", false}};
}

json::object captions_settings(const PageAddresses& pages) {
    return {{"url", pages.captions()}, {"reroute_audio", true}, {"shutdown", false}, {"restart_when_active", false}};
}

// Creates or repairs one of the program's browser sources; its text.
std::string place_page(ObsLink& link, Page page, const PageAddresses& pages, const std::string& scene) {
    const bool voice = page == Page::voice;
    const char* what = voice ? "英文译音来源" : "英文字幕来源";
    json::object settings = voice ? voice_settings(pages) : captions_settings(pages);
    if (const auto found = find_program_source(link, page)) {
        link.request("SetInputSettings", {{"inputName", found->name}, {"inputSettings", settings}, {"overlay", true}});
        if (voice) audio_parts(link, found->name);
        show_in_program_scene(link, found->name);
        return std::string("已修复 OBS 中的") + what + " “" + found->name + "”。";
    }
    if (voice) {
        settings["width"] = 320;
        settings["height"] = 80;
    } else {
        settings["width"] = 1920;
        settings["height"] = 1080;
    }
    const std::string name = free_name(link, voice ? VOICE_SOURCE_NAME : CAPTIONS_SOURCE_NAME);
    link.request("CreateInput", {{"sceneName", scene},
                                 {"inputName", name},
                                 {"inputKind", BROWSER_SOURCE_KIND},
                                 {"inputSettings", std::move(settings)},
                                 {"sceneItemEnabled", true}});
    if (voice) audio_parts(link, name);
    return std::string("已在场景 “") + scene + "” 中添加" + what + " “" + name + "”。";
}

}  // namespace

bool is_program_address(std::string_view url, Page page) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return false;
    url.remove_prefix(scheme.size());
    const std::size_t slash = url.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view host = url.substr(0, slash);
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        host = host.substr(0, colon);
    }
    if (host != "127.0.0.1" && host != "localhost") return false;
    std::string_view path = url.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    return path == (page == Page::voice ? "/obs" : "/captions");
}

std::optional<FoundInput> find_program_source(ObsLink& link, Page page) {
    const auto inputs = link.request("GetInputList", {{"inputKind", BROWSER_SOURCE_KIND}});
    for (const auto& entry : array_of(inputs, "inputs")) {
        if (!entry.is_object()) continue;
        FoundInput input{text_of(entry.as_object(), "inputName"), text_of(entry.as_object(), "inputKind")};
        try {
            const auto settings = link.request("GetInputSettings", {{"inputName", input.name}});
            const auto* values = settings.if_contains("inputSettings");
            if (values && values->is_object() && is_program_address(text_of(values->as_object(), "url"), page))
                return input;
        } catch (const RequestFailed&) {
            // Removed meanwhile.
        }
    }
    return std::nullopt;
}

json::object merged_settings(ObsLink& link, const FoundInput& input) {
    json::object merged;
    try {
        const auto defaults = link.request("GetInputDefaultSettings", {{"inputKind", input.kind}});
        if (const auto* values = defaults.if_contains("defaultInputSettings"); values && values->is_object())
            merged = values->as_object();
    } catch (const RequestFailed&) {
        // A kind without defaults of its own.
    }
    const auto settings = link.request("GetInputSettings", {{"inputName", input.name}});
    if (const auto* values = settings.if_contains("inputSettings"); values && values->is_object())
        for (const auto& [key, value] : values->as_object()) merged[key] = value;
    return merged;
}

SetupResult set_up(ObsLink& link, const PageAddresses& pages, bool captions, const std::optional<std::string>& carrier) {
    if (!link.connected()) return {false, TEXT_NOT_LINKED};
    try {
        const std::string scene = program_scene(link);
        std::string text;
        if (carrier) {
            try {
                link.request("GetInputMute", {{"inputName", *carrier}});
            } catch (const RequestFailed& failure) {
                if (failure.code != STATUS_RESOURCE_NOT_FOUND) throw;
                return {false, "OBS 中没有名为 “" + *carrier + "” 的来源，请检查名称。"};
            }
            audio_parts(link, *carrier);
            show_in_program_scene(link, *carrier);
            text = "已设置 “" + *carrier + "”：放进当前场景 “" + scene + "”，取消静音，关闭音频监听。";
        } else {
            try {
                text = place_page(link, Page::voice, pages, scene);
            } catch (const RequestFailed& failure) {
                if (failure.code == STATUS_INVALID_INPUT_KIND) return {false, TEXT_NO_BROWSER_SOURCE};
                throw;
            }
        }
        if (captions) {
            try {
                text += place_page(link, Page::captions, pages, scene);
            } catch (const RequestFailed& failure) {
                if (failure.code == STATUS_INVALID_INPUT_KIND) return {false, text + TEXT_NO_BROWSER_SOURCE};
                throw;
            }
        }
        return {true, text};
    } catch (const RequestFailed&) {
        return {false, TEXT_SETUP_FAILED};
    } catch (const LinkDown&) {
        return {false, TEXT_NOT_LINKED};
    }
}

std::optional<Fix> fix_of(std::string_view id) {
    if (id == "active") return Fix::show;
    if (id == "audio_via_obs") return Fix::audio_via_obs;
    if (id == "keep_running") return Fix::keep_running;
    if (id == "unmuted") return Fix::unmute;
    if (id == "volume") return Fix::volume;
    if (id == "monitoring") return Fix::monitoring_off;
    return std::nullopt;
}

void apply_fix(ObsLink& link, const std::string& name, Fix fix) {
    switch (fix) {
    case Fix::show: show_in_program_scene(link, name); break;
    case Fix::audio_via_obs:
        link.request("SetInputSettings",
                     {{"inputName", name}, {"inputSettings", {{"reroute_audio", true}}}, {"overlay", true}});
        break;
    case Fix::keep_running:
        link.request("SetInputSettings",
                     {{"inputName", name}, {"inputSettings", {{"shutdown", false}}}, {"overlay", true}});
        break;
    case Fix::unmute: link.request("SetInputMute", {{"inputName", name}, {"inputMuted", false}}); break;
    case Fix::volume: link.request("SetInputVolume", {{"inputName", name}, {"inputVolumeDb", 0.0}}); break;
    case Fix::monitoring_off:
        link.request("SetInputAudioMonitorType", {{"inputName", name}, {"monitorType", MONITOR_OFF}});
        break;
    }
}

}  // namespace obs_link
