// The link against a real OBS Studio (Debian's obs-studio 29 under Xvfb, a
// private PulseAudio daemon, a fresh settings folder): the password from
// OBS's own settings, a wrong password, OBS stopped and started again, and
// no OBS at all.
#include "obs_link/link.hpp"

#include <boost/json.hpp>
#include "test_obs/obs_studio.hpp"
#include "test_pulse/pulse_daemon.hpp"
#include "time_scale.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {
using namespace std::chrono_literals;
using obs_link::LinkState;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RealObs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_obs::ObsStudio::available()) GTEST_SKIP() << "obs-studio or Xvfb missing";
        pulse_ = std::make_unique<test_pulse::PulseDaemon>(std::vector<std::string>{"speakers"});
        test_obs::ObsOptions options;
        options.pulse_environment = pulse_->environment();
        obs_ = std::make_unique<test_obs::ObsStudio>(options);
        obs_->start();
    }

    obs_link::LinkOptions settings_with(std::string password) const {
        obs_link::LinkOptions options;
        const obs_link::ServerSettings settings{true, obs_->port(), true, std::move(password)};
        options.read_settings = [settings] { return std::optional(settings); };
        return options;
    }

    static LinkState state_of(const obs_link::ObsLink& link) { return link.status().state; }

    std::unique_ptr<test_pulse::PulseDaemon> pulse_;
    std::unique_ptr<test_obs::ObsStudio> obs_;
};

TEST_F(RealObs, PasswordReadFromObsSettingsLinksAndNamesObsVersion) {
    // The settings folder OBS itself reads, as this user's OBS settings.
    ::setenv("XDG_CONFIG_HOME", obs_->config_home().c_str(), 1);
    obs_link::ObsLink link;
    link.start();
    ASSERT_TRUE(wait_for([&] { return link.connected(); }, 5s)) << link.status().text << obs_->log();
    const auto status = link.status();
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(status.state, LinkState::connected);
    EXPECT_TRUE(status.password_from_settings);
    EXPECT_EQ(status.port, obs_->port());
    EXPECT_EQ(status.text.rfind(std::string(obs_link::TEXT_CONNECTED_PREFIX) + "29.", 0), 0u) << status.text;
    EXPECT_EQ(status.text.find(obs_->password()), std::string::npos);

    // Requests with their ids, and OBS's failure statuses.
    const auto scene = link.request("GetCurrentProgramScene");
    EXPECT_TRUE(scene.contains("currentProgramSceneName"));
    try {
        link.request("GetInputSettings", {{"inputName", "no such input"}});
        ADD_FAILURE() << "an absent input was found";
    } catch (const obs_link::RequestFailed& failure) {
        EXPECT_EQ(failure.code, 600);  // ResourceNotFound
    }
}

TEST_F(RealObs, WrongPasswordIsNamedAndTheTypedOneLinks) {
    obs_link::ObsLink link(settings_with("not-the-password"));
    link.start();
    ASSERT_TRUE(wait_for([&] { return state_of(link) == LinkState::wrong_password; }, 5s)) << link.status().text;
    EXPECT_EQ(link.status().text, obs_link::TEXT_WRONG_PASSWORD);
    EXPECT_FALSE(link.connected());
    EXPECT_THROW(link.request("GetVersion"), obs_link::LinkDown);

    link.type_password(obs_->password());
    ASSERT_TRUE(wait_for([&] { return link.connected(); }, 5s)) << link.status().text;
    EXPECT_TRUE(link.status().password_typed);
}

TEST_F(RealObs, NoPasswordAnywhereAsksForIt) {
    obs_link::ObsLink link(settings_with(""));
    link.start();
    ASSERT_TRUE(wait_for([&] { return state_of(link) == LinkState::needs_password; }, 5s)) << link.status().text;
    EXPECT_EQ(link.status().text, obs_link::TEXT_NEEDS_PASSWORD);
}

TEST_F(RealObs, AProtocolVersionObsLacksIsTooOld) {
    // What an OBS whose server is older than the link's protocol answers (4010).
    auto options = settings_with(obs_->password());
    options.rpc_version = 99;
    obs_link::ObsLink link(options);
    link.start();
    ASSERT_TRUE(wait_for([&] { return state_of(link) == LinkState::too_old; }, 5s)) << link.status().text;
    EXPECT_EQ(link.status().text, obs_link::TEXT_TOO_OLD);
}

TEST_F(RealObs, ObsStoppedAndStartedAgainLinksAgainByItself) {
    obs_link::ObsLink link(settings_with(obs_->password()));
    std::atomic<int> links{0};
    link.set_listeners({}, [&](LinkState state) {
        if (state == LinkState::connected) ++links;
    });
    link.start();
    ASSERT_TRUE(wait_for([&] { return link.connected(); }, 5s)) << link.status().text;

    obs_->stop();
    ASSERT_TRUE(wait_for([&] { return state_of(link) == LinkState::not_found; }, 5s)) << link.status().text;
    EXPECT_EQ(link.status().text, obs_link::TEXT_NOT_FOUND);
    EXPECT_THROW(link.request("GetVersion"), obs_link::LinkDown);

    const auto restarted = std::chrono::steady_clock::now();
    obs_->start();
    ASSERT_TRUE(wait_for([&] { return link.connected(); }, 10s)) << link.status().text;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
    std::printf("linked again %lld ms after OBS was started again\n", static_cast<long long>(took.count()));
    EXPECT_EQ(links.load(), 2);
    EXPECT_NO_THROW(link.request("GetVersion"));
}

TEST_F(RealObs, StopWhileEventsArriveEndsTheLink) {
    // OBS's meter events keep the link's thread busy reading when stop() comes.
    for (int round = 0; round < 5; ++round) {
        auto options = settings_with(obs_->password());
        options.subscriptions |= obs_link::events::INPUT_VOLUME_METERS;
        obs_link::ObsLink link(options);
        std::atomic<int> meters{0};
        link.set_listeners([&](const std::string& type, const boost::json::object&) {
            if (type == "InputVolumeMeters") ++meters;
        }, {});
        link.start();
        ASSERT_TRUE(wait_for([&] { return meters.load() > 2; }, 5s)) << link.status().text;
        const auto stopping = std::chrono::steady_clock::now();
        link.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, test_support::scaled(3s));
    }
}

TEST(ObsWithoutPassword, LinksWithoutOne) {
    if (!test_obs::ObsStudio::available()) GTEST_SKIP() << "obs-studio or Xvfb missing";
    test_pulse::PulseDaemon pulse({"speakers"});
    test_obs::ObsOptions options;
    options.auth_required = false;
    options.pulse_environment = pulse.environment();
    test_obs::ObsStudio obs(options);
    obs.start();
    obs_link::LinkOptions link_options;
    const obs_link::ServerSettings settings{true, obs.port(), false, ""};
    link_options.read_settings = [settings] { return std::optional(settings); };
    obs_link::ObsLink link(link_options);
    link.start();
    ASSERT_TRUE(wait_for([&] { return link.connected(); }, 5s)) << link.status().text;
    EXPECT_FALSE(link.status().password_from_settings);
}

TEST(NoObs, NothingListeningIsNotFound) {
    obs_link::LinkOptions options;
    const obs_link::ServerSettings settings{true, test_obs::free_port(), false, ""};
    options.read_settings = [settings] { return std::optional(settings); };
    obs_link::ObsLink link(options);
    link.start();
    ASSERT_TRUE(wait_for([&] { return link.status().state == LinkState::not_found; }, 5s));
    EXPECT_EQ(link.status().text, obs_link::TEXT_NOT_FOUND);
    EXPECT_THROW(link.request("GetVersion"), obs_link::LinkDown);
}

}  // namespace
