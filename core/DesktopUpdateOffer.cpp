/*
 * Gives each offer state its case name and back through one shared table, and builds the sentence
 * the update window shows for an offer. stateName and stateNamed scan the same six pairs, so a
 * name written from a state reads back as that state.
 */
#include "core/DesktopUpdateOffer.hpp"

#include <array>
#include <utility>

namespace talvo {
namespace {

using State = DesktopUpdateOffer::State;

// Each name is spelled as its enumerator, and both lookups scan the whole table, so the order of
// the pairs does not matter.
constexpr std::array<std::pair<State, std::string_view>, 6> names = {{
    {State::notPublished, "notPublished"},
    {State::current, "current"},
    {State::olderRelease, "olderRelease"},
    {State::unsupportedSystem, "unsupportedSystem"},
    {State::migrationRequired, "migrationRequired"},
    {State::available, "available"},
}};

}  // namespace

std::string DesktopUpdateOffer::detail() const {
    switch (state) {
        case State::notPublished:
            return "新版安装包尚未发布，请稍后再检查。";
        case State::current:
            return "当前已是最新版本。";
        case State::olderRelease:
            return "发布信息中的版本较旧，未提供降级。请稍后再检查。";
        case State::unsupportedSystem:
            return "新版需要更新的操作系统。当前连接保持不变。";
        case State::migrationRequired:
            return "当前版本需要先完成迁移，请联系服务方。当前连接保持不变。";
        case State::available:
            break;
    }
    // Only `available` falls through to here; its version is appended as the feed wrote it, and an
    // absent version leaves a blank.
    return "发现新版本 " + version.value_or("") + "。下载完成并校验后，可打开安装包覆盖更新。";
}

std::string_view stateName(State state) noexcept {
    for (const auto& [candidate, name] : names) {
        if (candidate == state) {
            return name;
        }
    }
    return {};
}

std::optional<State> stateNamed(std::string_view name) noexcept {
    for (const auto& [state, candidate] : names) {
        if (candidate == name) {
            return state;
        }
    }
    return std::nullopt;
}

}  // namespace talvo
