#include "standins/support/NetworkTables.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/SharedFile.hpp"
#include "standins/support/ProcessInfo.hpp"
#include "standins/support/Settings.hpp"

namespace talvo::standin {

namespace {

namespace fs = std::filesystem;

bool isInet6(const std::string& text) {
    return text.find(':') != std::string::npos;
}

std::string withoutPrefix(const std::string& address) {
    return address.substr(0, address.find('/'));
}

// -1 when there is no slash or the text after it is not a number.
int prefixLength(const std::string& address) {
    auto slash = address.find('/');
    if (slash == std::string::npos)
        return -1;
    try {
        return std::stoi(address.substr(slash + 1));
    } catch (...) {
        return -1;
    }
}

// netstat writes IPv4 networks in their short form: "0/1", "128/1".
std::string routeDestination(const std::string& route) {
    // IPv6 routes and all other IPv4 routes pass through unchanged.
    if (isInet6(route))
        return route;
    if (route == "0.0.0.0/1")
        return "0/1";
    if (route == "128.0.0.0/1")
        return "128/1";
    return route;
}

std::string row(const std::string& destination, const std::string& gateway, const std::string& flags,
                const std::string& netif, bool inet6) {
    // Columns are 39 characters wide for IPv6 and 18 for IPv4; snprintf cuts a row at 255
    // characters.
    char text[256];
    if (inet6)
        std::snprintf(text, sizeof(text), "%-39s %-39s %-19s %6s       \n", destination.c_str(), gateway.c_str(),
                      flags.c_str(), netif.c_str());
    else
        std::snprintf(text, sizeof(text), "%-18s %-18s %-19s %6s       \n", destination.c_str(), gateway.c_str(),
                      flags.c_str(), netif.c_str());
    return text;
}

std::string netmaskText(int length) {
    // For example, length 30 shifts 0xffffffff left by 2 and masks it to 0xfffffffc; a length of 0
    // or less, including -1 for a missing prefix, gives 0x00000000, and a length above 32 counts
    // as 32.
    unsigned long mask = length <= 0 ? 0 : (0xffffffffUL << (32 - std::min(length, 32))) & 0xffffffffUL;
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lx", mask);
    return text;
}

}  // namespace

fs::path routingInterfacesDirectory() {
    return fs::path(paths::standinStateDirectory) / "interfaces";
}

std::string addRoutingInterface(const fs::path& directory, RoutingInterface interface) {
    std::error_code error;
    fs::create_directories(directory, error);
    for (int index = 4; index < 64; ++index) {
        std::string name = "utun" + std::to_string(index);
        // The live list is read again for each candidate, with this process's effective uid as the
        // trusted owner, so only records that uid owns occupy a name.
        for (const auto& live : liveRoutingInterfaces(directory, ::geteuid()))
            if (live.name == name)
                name.clear();
        if (name.empty())
            continue;
        interface.name = name;
        nlohmann::json record = {{"name", interface.name},
                                 {"pid", interface.pid},
                                 {"startTicks", interface.startTicks},
                                 {"mtu", interface.mtu},
                                 {"addresses", interface.addresses},
                                 {"routes", interface.routes}};
        // Mode 0644 carries no group or other write bit, so the record passes the check in
        // liveRoutingInterfaces.
        replaceSharedFile(directory / name, viewOf(record.dump()), 0644);
        return name;
    }
    // Reached only when a live process holds every name from utun4 to utun63.
    throw std::runtime_error("no free routing interface name");
}

void removeRoutingInterface(const fs::path& directory, const std::string& name) noexcept {
    // An empty name is ignored so that the directory itself is never unlinked; a failed unlink is
    // ignored as well.
    if (!name.empty())
        ::unlink((directory / name).c_str());
}

std::vector<RoutingInterface> liveRoutingInterfaces(const fs::path& directory, uid_t trustedOwner) {
    std::vector<RoutingInterface> found;
    std::error_code error;
    // With the error_code overload, a directory that does not exist yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        const auto file = entry.path().filename().string();
        if (file.rfind("utun", 0) != 0)
            continue;
        struct stat info {};
        // lstat does not follow a link, so a link counts as a non-regular file and is skipped.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != trustedOwner ||
            (info.st_mode & 022) != 0)
            continue;
        // Parsing without exceptions gives a discarded value for bad JSON or an unreadable file,
        // which is not an object and is skipped.
        auto record = nlohmann::json::parse(readTextFile(entry.path()).value_or(""), nullptr, false);
        if (!record.is_object())
            continue;
        try {
            RoutingInterface interface;
            interface.name = record.at("name").get<std::string>();
            interface.pid = record.at("pid").get<pid_t>();
            interface.startTicks = record.at("startTicks").get<unsigned long long>();
            interface.mtu = record.at("mtu").get<int>();
            interface.addresses = record.at("addresses").get<std::vector<std::string>>();
            interface.routes = record.at("routes").get<std::vector<std::string>>();
            // A record copied under another file name is skipped, so one interface cannot be
            // listed twice.
            if (interface.name != file)
                continue;
            // If the pid has been reused by another process, the start ticks differ; a process
            // that has ended gives no ticks, which never equals a stored value.
            if (processStartTicks(interface.pid) != interface.startTicks)
                continue;
            found.push_back(std::move(interface));
        } catch (const nlohmann::json::exception&) {
            continue;
        }
    }
    // Names sort as strings, so "utun10" comes before "utun4".
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

std::string netstatText(const std::string& base, const std::vector<RoutingInterface>& interfaces, bool inet6) {
    std::string text = base;
    // A newline is added so the first appended row starts on a line of its own.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    for (const auto& interface : interfaces) {
        std::string gateway;
        // The gateway is the first address of the requested family without its prefix; an
        // interface with no such address adds no rows for that family.
        for (const auto& address : interface.addresses)
            if (isInet6(address) == inet6) {
                gateway = withoutPrefix(address);
                break;
            }
        if (gateway.empty())
            continue;
        for (const auto& route : interface.routes)
            if (isInet6(route) == inet6)
                text += row(routeDestination(route), gateway, "UGSc", interface.name, inet6);
    }
    return text;
}

std::string ifconfigText(const std::string& base, const std::vector<RoutingInterface>& interfaces) {
    std::string text = base;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    for (const auto& interface : interfaces) {
        text += interface.name + ": flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu " + std::to_string(interface.mtu) +
                "\n";
        for (const auto& address : interface.addresses) {
            std::string plain = withoutPrefix(address);
            if (isInet6(address))
                text += "\tinet6 " + plain + " prefixlen " + std::to_string(prefixLength(address)) + "\n";
            else
                text += "\tinet " + plain + " --> " + plain + " netmask " + netmaskText(prefixLength(address)) + "\n";
        }
    }
    return text;
}

}  // namespace talvo::standin
