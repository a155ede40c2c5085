#include "standins/service/StandInService.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "core/DesktopUpdateFeed.hpp"
#include "core/JsonWriter.hpp"
#include "core/Sha256.hpp"
#include "core/Text.hpp"

namespace talvo::standin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view feedPath = "/v1/updates/macos-x86_64/stable";
constexpr std::string_view statusPath = "/v1/network-account";
constexpr std::string_view tokenPath = "/v1/auth/network-token";
constexpr std::string_view pagePath = "/talvo-ip.html";
constexpr std::string_view downloadsPath = "/downloads/";
constexpr const char* serviceID = "talvo.standin";

// Zero-pads to `digits` octal digits, e.g. octal(0644, 7) gives "0000644"; a wider value prints
// more digits rather than being cut.
std::string octal(std::size_t value, std::size_t digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*zo", static_cast<int>(digits), value);
    return text;
}

// One ustar header block for an entry of the image.
std::string tarHeader(const std::string& name, std::size_t size, char type, std::time_t modified) {
    // The name field is 100 bytes and needs its terminating NUL, so at most 99 bytes fit; each
    // Chinese character counts as three UTF-8 bytes.
    if (name.size() >= 100)
        throw std::invalid_argument("entry name too long: " + name);
    std::string block(512, '\0');
    const auto put = [&block](std::size_t at, const std::string& text) { block.replace(at, text.size(), text); };
    put(0, name);
    // Directories get mode 0755 and files 0644; owner and group ids are zero.
    put(100, octal(type == '5' ? 0755 : 0644, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(static_cast<std::size_t>(modified), 11));
    // While the sum is taken, the checksum field must count as eight spaces, as ustar requires.
    put(148, std::string(8, ' '));
    block[156] = type;
    // Magic "ustar" with its NUL, then version "00"; the explicit length 8 keeps the embedded NUL.
    put(257, std::string("ustar\0" "00", 8));
    put(265, "root");
    put(297, "root");
    std::size_t sum = 0;
    for (const char byte : block)
        sum += static_cast<unsigned char>(byte);
    // Six octal digits, then a NUL at 154, leaving the space at 155 from the blank field.
    put(148, octal(sum, 6));
    block[154] = '\0';
    return block;
}

// The volume "Talvo IP <version>" with the installer package in it, as a tar
// archive: what the stand-in macOS attaches when the image is opened.
std::string installerImage(const std::string& version, std::time_t made) {
    const std::string volume = "Talvo IP " + version + "/";
    const std::string package = "Talvo IP " + version +
                                "\n这是沙盒中安装包的替身：它不安装任何东西。\n"
                                "A stand-in for the installer package of the sandbox: it installs nothing.\n";
    std::string image = tarHeader(volume, 0, '5', made);
    image += tarHeader(volume + "安装 Talvo IP.pkg", package.size(), '0', made);
    image += package;
    // Pads the contents to a 512-byte boundary: 600 bytes gets (512 - 88) % 512 = 424 zeros, and
    // an exact multiple gets none thanks to the outer modulo.
    image.append((512 - package.size() % 512) % 512, '\0');
    // Two zero blocks mark the end of the archive.
    image.append(1024, '\0');
    return image;
}

HttpResponse json(std::string body) {
    return {200, "application/json", std::move(body)};
}

HttpResponse status(int code) {
    return {code, "text/plain; charset=utf-8", ""};
}

// Exactly 32 lowercase hex digits; uppercase digits are refused.
bool isNonce(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

void StandInService::KeyDeleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

StandInService::StandInService(Settings settings, Clock clock)
    : settings_(std::move(settings)), clock_(std::move(clock)), codes_(settings_.signingKeyFile) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> file(
        BIO_new_mem_buf(settings_.signingKeyFile.data(), static_cast<int>(settings_.signingKeyFile.size())), BIO_free);
    // A failed buffer allocation leaves `key_` null too, so it also ends in the exception below.
    key_.reset(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key_)
        throw std::invalid_argument("the signing key does not read as a PEM private key");
    installerName_ = "Talvo-IP-Mac-" + settings_.version + ".dmg";
    // The image's entry times come from the injected clock at construction, so they stay fixed for
    // the service's life.
    installer_ = installerImage(settings_.version, std::chrono::system_clock::to_time_t(clock_()));
}

StandInService::~StandInService() = default;

std::string StandInService::nextVersion(const std::string& version) {
    unsigned major = 0, minor = 0, patch = 0;
    char end = 0;
    // Exactly three conversions means three numbers and nothing after them: "1.4.2-beta" converts
    // four and "1.4" two, and both throw.
    if (std::sscanf(version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &end) != 3)
        throw std::invalid_argument("not a version: " + version);
    // Keeps major, bumps minor and resets patch: "1.4.2" gives "1.5.0".
    return std::to_string(major) + "." + std::to_string(minor + 1) + ".0";
}

HttpResponse StandInService::answer(const HttpRequest& request) {
    const std::string& path = request.target;
    // HEAD is routed like GET for the feed, page and image; the status path takes GET only.
    const bool reading = request.method == "GET" || request.method == "HEAD";
    if (path == statusPath)
        return request.method == "GET" ? accountStatus(request) : status(405);
    if (path == tokenPath)
        return request.method == "DELETE" ? revocation(request) : status(405);
    if (path == feedPath)
        return reading ? updateFeed() : status(405);
    if (path == pagePath)
        return reading ? downloadPage() : status(405);
    // Matched against the whole target, so a query string after the file name gets 404.
    if (path == std::string(downloadsPath) + installerName_)
        return reading ? HttpResponse{200, "application/x-apple-diskimage", installer_} : status(405);
    return status(404);
}

std::optional<std::string> StandInService::deviceNumber(const HttpRequest& request) const {
    const std::string authorization = request.header("authorization");
    constexpr std::string_view scheme = "Bearer ";
    // The scheme match is case-sensitive and needs the single space.
    if (!authorization.starts_with(scheme))
        return std::nullopt;
    return codes_.numberOf(std::string_view(authorization).substr(scheme.size()));
}

HttpResponse StandInService::accountStatus(const HttpRequest& request) {
    const std::optional<std::string> number = deviceNumber(request);
    {
        const std::lock_guard guard(lock_);
        // Credentials are checked before the nonce, so a bad code gets 401 even when the nonce is
        // also malformed.
        if (!number || revoked_.contains(*number))
            return status(401);
    }
    const std::string nonce = request.header("x-talvo-nonce");
    if (!isNonce(nonce))
        return status(400);
    holdWhileAsked();
    // Floored to whole seconds; the answer is valid for 60 s, the credential for 30 days, and
    // registration is stamped one day back.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_());
    const nlohmann::json document{
        {"schema", "talvo.network-account/v1"},
        {"client_id", "talvo-network-desktop"},
        {"token_id", "device:" + *number},
        {"request_nonce", nonce},
        {"issued_at", DesktopUpdate::formatFeedTimestamp(now)},
        {"valid_until", DesktopUpdate::formatFeedTimestamp(now + 60s)},
        {"credential_expires_at", DesktopUpdate::formatFeedTimestamp(now + 24h * 30)},
        {"login_username", "demo-" + number->substr(0, 6) + "@talvo.test"},
        {"service",
         {{"schema_version", "v0.1.0"},
          {"service_id", serviceID},
          {"registration_verified_at", DesktopUpdate::formatFeedTimestamp(now - 24h)},
          {"observed_at", DesktopUpdate::formatFeedTimestamp(now)},
          {"revision", 1},
          {"term", {{"schema_version", "v0.1.0"}, {"status", "UNVERIFIED"}, {"starts_at", nullptr}, {"expires_at", nullptr}}},
          {"usage",
           {{"schema_version", "v0.1.0"},
            {"status", "UNKNOWN"},
            {"used_bytes", nullptr},
            {"period_starts_at", nullptr},
            {"period_ends_at", nullptr}}}}},
    };
    return json(envelope(writeJson(document, JsonStyle::compact)));
}

void StandInService::holdWhileAsked() const {
    // The hook is optional: unset or currently false answers at once.
    if (!settings_.accountStatusHeld || !settings_.accountStatusHeld())
        return;
    // Each request has a thread of its own: only this answer waits.
    std::fprintf(stderr, "talvo-service: holding an account status answer\n");
    const auto until = std::chrono::steady_clock::now() + heldAnswerLimit;
    // Polls every 100 ms; after `heldAnswerLimit` the answer goes out even if the hook still says
    // hold.
    while (settings_.accountStatusHeld() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    std::fprintf(stderr, "talvo-service: the held account status answer goes out\n");
}

HttpResponse StandInService::revocation(const HttpRequest& request) {
    const std::optional<std::string> number = deviceNumber(request);
    const std::lock_guard guard(lock_);
    // A code the service does not accept, or no longer, is answered as the
    // status request answers it.
    if (!number || !revoked_.insert(*number).second)
        return status(401);
    return status(204);
}

HttpResponse StandInService::updateFeed() const {
    // Backdates issuance by 60 s and keeps the feed valid for one hour.
    const auto now = std::chrono::floor<std::chrono::seconds>(clock_());
    const nlohmann::json document{
        {"schema", "talvo.desktop-update/v1"},
        {"platform", "macos-x86_64"},
        {"channel", "stable"},
        {"issued_at", DesktopUpdate::formatFeedTimestamp(now - 60s)},
        {"valid_until", DesktopUpdate::formatFeedTimestamp(now + 1h)},
        {"release",
         {{"version", settings_.version},
          {"minimum_version", "0.0.0"},
          {"minimum_os", settings_.minimumSystem},
          {"download_url", "https://" + settings_.host + std::string(downloadsPath) + installerName_},
          {"sha256", sha256Hex(installer_)},
          {"bytes", installer_.size()}}},
    };
    return json(envelope(writeJson(document, JsonStyle::compact)));
}

HttpResponse StandInService::downloadPage() const {
    const std::string link = std::string(downloadsPath) + installerName_;
    return {200, "text/html; charset=utf-8",
            "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\"><title>Talvo IP</title></head>\n"
            "<body>\n<h1>Talvo IP</h1>\n<p>沙盒中的服务替身。设备授权码由 issue-device-code 打印。</p>\n"
            "<p><a href=\"" + link + "\">下载 Talvo IP " + settings_.version + "（" + installerName_ +
                "）</a></p>\n</body>\n</html>\n"};
}

std::string StandInService::envelope(const std::string& payload) const {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    Bytes signature;
    // Two-call signing: the first call with no buffer yields the maximum length, the comma
    // expression resizes before the second call writes the signature.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, data, payload.size()) != 1 ||
        (signature.resize(length), EVP_DigestSign(context.get(), signature.data(), &length, data, payload.size())) != 1)
        throw std::runtime_error("signing failed");
    // Shrinks to the length actually written, which may be below the first estimate.
    signature.resize(length);
    const nlohmann::json wrapped{
        {"schema", "talvo.signed-response/v1"},
        {"algorithm", "RS256"},
        {"key_id", settings_.keyID},
        {"payload", base64Encode(viewOf(payload))},
        {"signature", base64Encode(signature)},
    };
    return writeJson(wrapped, JsonStyle::compact);
}

}  // namespace talvo::standin
