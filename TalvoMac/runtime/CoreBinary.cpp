/*
 * Checks the bundled proxy core against its manifest before it is trusted, and starts it through
 * an injected process runner. verify reads the manifest's expected hash first, then hashes the
 * opened executable and compares the hex text. Every mismatch ends in one refusal sentence, while
 * a core that cannot be opened keeps its system error. run only resolves the executable path and
 * forwards to the runner; it does not call verify itself, so callers needing the check call verify
 * first.
 */
#include "TalvoMac/runtime/CoreBinary.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "TalvoMac/base/UserFacingError.hpp"
#include "core/Sha256.hpp"
#include "core/Text.hpp"
#include "core/Unicode.hpp"
#include "core/UniqueFd.hpp"
#include "platform/PropertyList.hpp"
#include "platform/SystemPaths.hpp"

namespace talvo {
namespace {

// Every refusal goes through this one sentence, so no manifest or hash detail reaches the user;
// noreturn lets callers use it where a value would otherwise be returned.
[[noreturn]] void refused() {
    throw UserFacingError("连接组件缺失或安全校验未通过。请联系服务方获取完整安装包。");
}

// The manifest's expected hash, or a refusal for anything else.
std::string manifestHash(const std::filesystem::path& manifest) {
    PropertyList list;
    try {
        // Any read or parse failure derived from std::exception becomes the same refusal.
        list = PropertyList::readFile(manifest);
    } catch (const std::exception&) {
        refused();
    }
    // A root that is not a dictionary cannot hold the keys, so it is refused before any lookup.
    if (list.dictionary() == nullptr) {
        refused();
    }
    const PropertyList* version = list.find("version");
    if (version == nullptr || version->string() == nullptr || *version->string() != CoreBinary::version) {
        refused();
    }
    const PropertyList* hash = list.find("binarySHA256");
    // Counted in characters, as the user sees text: 64 of them, whatever
    // their bytes; anything but lower-case digits fails the comparison later.
    if (hash == nullptr || hash->string() == nullptr || !isValidUtf8(*hash->string()) ||
        graphemes(*hash->string()).size() != 64) {
        refused();
    }
    return *hash->string();
}

}  // namespace

CoreBinary::CoreBinary(std::filesystem::path bundle, ProcessRunner run)
    : bundle_(std::move(bundle)), run_(std::move(run)) {}

std::filesystem::path CoreBinary::executable() const {
    return bundle_ / paths::bundleCore;
}

void CoreBinary::verify() const {
    // The manifest is checked first, so a bad manifest is refused without the core ever being
    // opened or hashed.
    const std::string expected = manifestHash(bundle_ / paths::bundleContents / paths::coreManifest);
    const std::filesystem::path core = executable();
    const UniqueFd fd(::open(core.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw std::system_error(errno, std::system_category(), "cannot open the proxy core");
    }
    // sha256File hashes straight from the descriptor; the comparison is exact text, so only an
    // identical 64-digit string passes.
    if (hexString(sha256File(fd.get())) != expected) {
        refused();
    }
}

CommandResult CoreBinary::run(const std::vector<std::string>& arguments, bool captureOutput, double timeout,
                              std::stop_token stop) const {
    return run_(executable(), arguments, captureOutput, timeout, std::move(stop));
}

}  // namespace talvo
