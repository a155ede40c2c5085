#include "platform/NetworkPreferences.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "core/UniqueFd.hpp"
#include "platform/SharedFile.hpp"

namespace talvo {
namespace {

constexpr std::string_view servicesKey = "NetworkServices";
constexpr std::string_view protocolsKey = "Protocols";
constexpr std::string_view proxiesKey = "Proxies";
constexpr std::string_view configurationKey = "Configuration";

using Service = NetworkPreferencesSession::Service;

// A service entry of the document and the configuration of its Proxies
// protocol.
using Entry = FileNetworkPreferences::AppliedService;

const PropertyList* proxiesProtocol(const PropertyList& entry) {
    const PropertyList* protocols = entry.find(protocolsKey);
    const PropertyList* proxies = protocols != nullptr ? protocols->find(proxiesKey) : nullptr;
    return proxies != nullptr && proxies->dictionary() != nullptr ? proxies : nullptr;
}

Entry entryOf(const PropertyList& entry) {
    Entry result;
    if (const PropertyList* id = entry.find("ServiceID"); id != nullptr && id->string() != nullptr) {
        result.service.id = *id->string();
    }
    // A service is disabled only by an explicit false, as on the platform.
    if (const PropertyList* enabled = entry.find("Enabled")) {
        const auto number = enabled->boolean() ? std::optional<double>(*enabled->boolean()) : enabled->number();
        result.service.enabled = number && *number != 0;
    } else {
        result.service.enabled = true;
    }
    if (const PropertyList* interface = entry.find("Interface"); interface != nullptr && interface->dictionary()) {
        result.service.hasInterface = true;
        if (const PropertyList* type = interface->find("Type"); type != nullptr && type->string() != nullptr) {
            result.service.interfaceType = *type->string();
        }
        if (const PropertyList* name = interface->find("DeviceName"); name != nullptr && name->string() != nullptr) {
            result.service.deviceName = *name->string();
        }
    }
    if (const PropertyList* proxies = proxiesProtocol(entry)) {
        result.service.hasProxies = true;
        if (const PropertyList* configuration = proxies->find(configurationKey)) {
            result.proxies = *configuration;
        }
    }
    return result;
}

// The services of a document; none when it does not have the store's shape.
std::optional<std::vector<Entry>> entriesOf(const PropertyList& document) {
    if (document.dictionary() == nullptr) {
        return std::nullopt;
    }
    const PropertyList* services = document.find(servicesKey);
    if (services == nullptr) {
        return std::vector<Entry>{};
    }
    if (services->array() == nullptr) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (const PropertyList& entry : *services->array()) {
        if (entry.dictionary() == nullptr) {
            return std::nullopt;
        }
        entries.push_back(entryOf(entry));
    }
    return entries;
}

// The document in a file: a missing file is empty preferences, a file that
// cannot be read or parsed is none.
std::optional<PropertyList> readDocument(const std::filesystem::path& path, bool missingIsEmpty) {
    try {
        const auto bytes = readSharedFile(path);
        if (!bytes) {
            return missingIsEmpty ? std::optional<PropertyList>(PropertyList()) : std::nullopt;
        }
        return PropertyList::parse(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// flock(2) needs no more than a read descriptor, so whoever may open the lock
// file may hold the lock and make the store's changers wait: the file is
// readable only by its owner and the store's group, and one of any other
// mode or group is refused rather than trusted.
constexpr mode_t lockFileMode = 0660;

bool lockFileUsable(int file, const struct stat& store) {
    struct stat status {};
    return ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) == lockFileMode &&
           status.st_gid == store.st_gid;
}

class FileSession : public NetworkPreferencesSession {
public:
    FileSession(std::filesystem::path directory, bool authorized)
        : directory_(std::move(directory)), authorized_(authorized) {
        reload();
    }

    ~FileSession() override { unlock(); }

    bool lock() override {
        if (!authorized_ || lock_) {
            return false;
        }
        // The right to change the preferences is the right to replace the
        // store's files; without it nobody is made to wait.
        if (::faccessat(AT_FDCWD, directory_.c_str(), W_OK, AT_EACCESS) != 0) {
            return false;
        }
        UniqueFd file = openLockFile();
        if (!file) {
            return false;
        }
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return false;
            }
        }
        lock_ = std::move(file);
        // What another holder stored before us is what we now work on.
        reload();
        return true;
    }

    void unlock() override {
        if (lock_) {
            ::flock(lock_.get(), LOCK_UN);
            lock_ = UniqueFd();
        }
    }

    std::optional<std::vector<Service>> services() override {
        const auto entries = document_ ? entriesOf(*document_) : std::nullopt;
        if (!entries) {
            return std::nullopt;
        }
        std::vector<Service> services;
        for (const Entry& entry : *entries) {
            services.push_back(entry.service);
        }
        return services;
    }

    std::optional<PropertyList> proxiesConfiguration(ServiceIndex service) override {
        const auto entries = document_ ? entriesOf(*document_) : std::nullopt;
        if (!entries || service >= entries->size()) {
            return std::nullopt;
        }
        return (*entries)[service].proxies;
    }

    bool setProxiesConfiguration(ServiceIndex service, const std::optional<PropertyList>& configuration) override {
        if (!document_ || !entriesOf(*document_)) {
            return false;
        }
        PropertyList::Dictionary root = *document_->dictionary();
        const PropertyList* listed = document_->find(servicesKey);
        if (listed == nullptr || service >= listed->array()->size()) {
            return false;
        }
        PropertyList::Array services = *listed->array();
        PropertyList& entry = services[service];
        if (proxiesProtocol(entry) == nullptr) {
            return false;
        }
        PropertyList::Dictionary& protocols = *(*entry.dictionary())[std::string(protocolsKey)].dictionary();
        PropertyList::Dictionary& proxies = *protocols[std::string(proxiesKey)].dictionary();
        if (configuration) {
            proxies.insert_or_assign(std::string(configurationKey), *configuration);
        } else {
            proxies.erase(std::string(configurationKey));
        }
        root.insert_or_assign(std::string(servicesKey), PropertyList(std::move(services)));
        document_ = PropertyList(std::move(root));
        return true;
    }

    bool commitChanges() override {
        if (!lock_ || !document_) {
            return false;
        }
        try {
            replaceSharedFile(directory_ / FileNetworkPreferences::storedFile,
                              document_->serialize(PropertyListFormat::xml), 0644);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    bool applyChanges() override {
        if (!lock_) {
            return false;
        }
        try {
            const auto stored = readSharedFile(directory_ / FileNetworkPreferences::storedFile);
            if (!stored) {
                return false;
            }
            replaceSharedFile(directory_ / FileNetworkPreferences::appliedFile, *stored, 0644);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void synchronize() override { reload(); }

private:
    void reload() { document_ = readDocument(directory_ / FileNetworkPreferences::storedFile, true); }

    const std::filesystem::path directory_;
    const bool authorized_;
    std::optional<PropertyList> document_;
    UniqueFd lock_;

    // The store's lock file, made with its mode and the store's group when
    // missing; none when it cannot be had or is not as made.
    UniqueFd openLockFile() const {
        struct stat store {};
        if (::stat(directory_.c_str(), &store) != 0) {
            return UniqueFd();
        }
        const std::filesystem::path path = directory_ / FileNetworkPreferences::lockFile;
        for (int attempt = 0; attempt < 2; ++attempt) {
            UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (file) {
                return lockFileUsable(file.get(), store) ? std::move(file) : UniqueFd();
            }
            if (errno != ENOENT) {
                return UniqueFd();
            }
            // Exclusive, so the mode and group are only ever set on a file
            // made here; the umask would narrow the mode given to open().
            file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, lockFileMode));
            if (file) {
                if (::fchown(file.get(), uid_t(-1), store.st_gid) != 0 || ::fchmod(file.get(), lockFileMode) != 0) {
                    return UniqueFd();
                }
                return file;
            }
            if (errno != EEXIST) {
                return UniqueFd();
            }
        }
        return UniqueFd();
    }
};

std::unique_ptr<NetworkPreferencesSession> sessionIn(const std::filesystem::path& directory, bool authorized) {
    std::error_code error;
    if (!std::filesystem::is_directory(directory, error)) {
        return nullptr;
    }
    return std::make_unique<FileSession>(directory, authorized);
}

}  // namespace

FileNetworkPreferences::FileNetworkPreferences(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::unique_ptr<NetworkPreferencesSession> FileNetworkPreferences::open(std::string_view) {
    return sessionIn(directory_, false);
}

std::unique_ptr<NetworkPreferencesSession> FileNetworkPreferences::openAuthorized(std::string_view,
                                                                                  const Authorization&) {
    return sessionIn(directory_, true);
}

std::optional<std::vector<FileNetworkPreferences::AppliedService>> FileNetworkPreferences::appliedServices() const {
    const auto document = readDocument(directory_ / appliedFile, false);
    return document ? entriesOf(*document) : std::nullopt;
}

}  // namespace talvo
