#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/SystemPaths.hpp"

// The system service manager as the app sees it: registrations of the
// bundle's daemons, agents and the app itself as a login item, and the status
// of a property list installed by hand. On Linux every call is one request to
// the stand-in service manager `talvo-launchd`, which owns all the state.
namespace talvo {

// The service manager's status values, numbered as the system reports them.
enum class ServiceStatus : int {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// The three kinds of registration: a daemon or an agent by its property-list
// name inside the bundle, and the app itself as a login item.
enum class ServiceKind {
    daemon,
    agent,
    mainApp,
};

std::string_view serviceKindName(ServiceKind kind) noexcept;

// A refusal or failure of the service manager. `code()` is the number the
// system's service-management error domain would carry, so the app can show
// it ("连接后台操作失败（系统错误 N）").
class ServiceManagementError : public std::runtime_error {
public:
    ServiceManagementError(int code, const std::string& message);
    int code() const noexcept { return code_; }

    static constexpr std::string_view domain = "SMAppServiceErrorDomain";

    // Codes of that domain used here.
    static constexpr int internalFailure = 2;
    static constexpr int authorizationFailure = 4;
    static constexpr int jobNotFound = 6;
    static constexpr int serviceUnavailable = 7;
    static constexpr int jobPlistNotFound = 8;
    static constexpr int invalidPlist = 10;
    static constexpr int alreadyRegistered = 12;

private:
    int code_;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;

    // `plistName` is the property list's file name in the bundle
    // ("com.talvo.ip.routing.data.plist"); it is ignored for `mainApp`.
    virtual ServiceStatus status(ServiceKind kind, std::string_view plistName) = 0;
    virtual void registerService(ServiceKind kind, std::string_view plistName) = 0;
    virtual void unregisterService(ServiceKind kind, std::string_view plistName) = 0;

    // The status of a daemon property list installed outside the
    // registration interface (the connection daemon's, which the management
    // script installs).
    virtual ServiceStatus legacyStatus(const std::filesystem::path& plist) = 0;

    // Shows the Login Items settings, where the user approves the app's
    // daemons and its login item.
    virtual void openSystemSettingsLoginItems() = 0;
};

// One request and one reply, each a JSON object on one line, over the
// stand-in service manager's Unix socket. The peer must run as
// `serverUid` (root outside tests), so a socket another user put in place is
// never believed. Failures to reach it are `serviceUnavailable`; a refusal
// in the reply is thrown with the code the reply carries.
class ServiceManagerChannel {
public:
    explicit ServiceManagerChannel(std::filesystem::path socket = std::filesystem::path(paths::serviceManagerSocket),
                                   uid_t serverUid = 0);

    // Returns the reply of a request the service manager accepted.
    nlohmann::json request(const nlohmann::json& request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::filesystem::path& socket() const noexcept { return socket_; }

    static constexpr std::size_t maximumMessage = 1 << 20;

private:
    const std::filesystem::path socket_;
    const uid_t serverUid_;
};

class LaunchdServiceManager final : public ServiceManager {
public:
    explicit LaunchdServiceManager(ServiceManagerChannel channel = ServiceManagerChannel());

    ServiceStatus status(ServiceKind kind, std::string_view plistName) override;
    void registerService(ServiceKind kind, std::string_view plistName) override;
    void unregisterService(ServiceKind kind, std::string_view plistName) override;
    ServiceStatus legacyStatus(const std::filesystem::path& plist) override;
    // The stand-in has no settings window: it records the opening for the
    // calling user.
    void openSystemSettingsLoginItems() override;

private:
    nlohmann::json service(std::string_view action, ServiceKind kind, std::string_view plistName);

    const ServiceManagerChannel channel_;
};

}  // namespace talvo
