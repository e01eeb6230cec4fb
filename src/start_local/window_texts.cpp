#include "start_local/window_texts.hpp"

namespace start_local {

namespace {

constexpr const char* STOPPED = "已停止";

std::string text_of(const boost::json::object& snapshot, const char* member) {
    const boost::json::value* value = snapshot.if_contains(member);
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

bool flag_of(const boost::json::object& snapshot, const char* member) {
    const boost::json::value* value = snapshot.if_contains(member);
    return value && value->is_bool() && value->get_bool();
}

// A run has been: something of it is left in the snapshot.
bool ran_before(const boost::json::object& snapshot) {
    const boost::json::value* elapsed = snapshot.if_contains("capture_elapsed");
    const boost::json::value* usage = snapshot.if_contains("usage");
    const boost::json::value* audio = snapshot.if_contains("audio_bytes");
    return (elapsed && !elapsed->is_null()) || (usage && !usage->is_null()) || !text_of(snapshot, "transcript").empty() ||
           (audio && audio->is_number() && audio->to_number<double>() > 0);
}

}  // namespace

std::string hidden_address(const std::string& address) {
    const std::size_t hash = address.find('#');
    if (hash == std::string::npos) return address;
    return address.substr(0, hash + 1) + "••••（已隐藏）";
}

bool state_is_failure(const boost::json::object& snapshot) {
    return !flag_of(snapshot, "running") && !text_of(snapshot, "error").empty();
}

std::string state_line(const boost::json::object& snapshot) {
    if (flag_of(snapshot, "running")) return "翻译状态：" + text_of(snapshot, "state");
    const std::string error = text_of(snapshot, "error");
    if (!error.empty()) return error.find("停止") != std::string::npos ? error : "翻译已停止：" + error;
    return ran_before(snapshot) ? std::string("翻译状态：") + STOPPED : "翻译状态：未开始";
}

std::string hotkey_line(bool global, bool registered) {
    const std::string key = HOTKEY_LABEL;
    if (!global) return "紧急停止快捷键：在控制页面中按 " + key;
    if (!registered) return "紧急停止快捷键 " + key + " 已被其他程序占用；请在控制页面中按 " + key;
    return "紧急停止快捷键：" + key + "（全局有效，OBS 在前台时也可用）";
}

}  // namespace start_local
