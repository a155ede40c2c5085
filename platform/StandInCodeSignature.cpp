/*
 * Checks code signatures on Linux against one trusted PEM anchor certificate. A check first
 * locates the signed file (a bundle's main executable or the file itself) and reads only its
 * signature record. It then checks the record's shape, its certificate chain and leaf signature,
 * and any parsed requirement clauses, all before a file is hashed. After that it compares the
 * file's content digest and, for a bundle, the bundle's seal, optionally recursing into signed
 * sealed files. A FileInspections shares what one check has read, and kept_ carries inspections
 * across checks; every refusal is thrown as CodeSignatureError.
 */
#include "platform/StandInCodeSignature.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "core/UniqueFd.hpp"
#include "platform/SignatureRecord.hpp"
#include "signing/SigningAnchor.hpp"

namespace talvo {
namespace {

// Deleters that let std::unique_ptr release each OpenSSL object with its matching free function.
struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const noexcept { X509_STORE_CTX_free(context); }
};
struct CertificateStackFree {
    // Frees every certificate in the stack and then the stack, so each certificate pushed into it
    // must hold a reference of its own.
    void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_pop_free(stack, X509_free); }
};
struct ObjectFree {
    void operator()(ASN1_OBJECT* object) const noexcept { ASN1_OBJECT_free(object); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackFree>;

// Every refusal in this file goes through here, so a caller sees one exception type.
[[noreturn]] void fail(const std::string& reason) {
    throw CodeSignatureError(reason);
}

// Runs a read of the signed files, whose format failures are the check's.
template <class Read>
decltype(auto) signedRead(Read&& read) {
    // Turns a SignatureFormatError into a CodeSignatureError with the same message; other
    // exceptions pass through, and decltype(auto) keeps a returned reference a reference.
    try {
        return read();
    } catch (const SignatureFormatError& error) {
        fail(error.what());
    }
}

// d2i_X509 advances the cursor past what it parsed, so a cursor short of the end means trailing
// bytes: 10 bytes holding an 8-byte certificate are refused.
Certificate certificateFromDer(const Bytes& der) {
    const unsigned char* cursor = der.data();
    Certificate certificate(d2i_X509(nullptr, &cursor, long(der.size())));
    if (!certificate || cursor != der.data() + der.size()) {
        fail("a certificate of the signature is malformed");
    }
    return certificate;
}

// Reads the first PEM certificate in the text; a failed buffer or parse is reported as an
// unreadable anchor.
Certificate certificateFromPem(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> input(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    Certificate certificate(input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        fail("the trusted anchor certificate is unreadable");
    }
    return certificate;
}

// Searching from -1 finds the first OU entry only; an absent entry or a value that cannot be
// converted to UTF-8 gives nullopt.
std::optional<std::string> organisationalUnit(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0) {
        return std::nullopt;
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(utf8), std::size_t(length));
    // The UTF-8 buffer belongs to the caller of ASN1_STRING_to_UTF8 and is freed once copied.
    OPENSSL_free(utf8);
    return text;
}

// The final 1 makes OBJ_txt2obj accept only the dotted numeric form; the result reports only that
// the extension is present, whatever its value.
bool hasExtension(X509* certificate, const std::string& oid) {
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(OBJ_txt2obj(oid.c_str(), 1));
    return object && X509_get_ext_by_OBJ(certificate, object.get(), -1) >= 0;
}

// --- Requirements -------------------------------------------------------------

// One clause of a requirement: a certificate clause names a position in the
// chain (0 the leaf) and either an organisational unit or an extension.
struct Clause {
    enum class Kind { anchor, identifier, organisationalUnit, extension } kind;
    std::string value;
    // Chain position, 0 for the leaf; read only by the organisationalUnit and extension kinds.
    std::size_t certificate = 0;
};

// Splits on single spaces only; a quoted token keeps its quotes, may hold spaces and has no
// escapes. For `identifier "a b" and anchor apple generic` the tokens are identifier, "a b", and,
// anchor, apple, generic.
std::vector<std::string> requirementTokens(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t position = 0;
    while (position < text.size()) {
        if (text[position] == ' ') {
            ++position;
        } else if (text[position] == '"') {
            const std::size_t close = text.find('"', position + 1);
            if (close == std::string_view::npos) {
                fail("the requirement has an unterminated string");
            }
            tokens.emplace_back(text.substr(position, close + 1 - position));
            position = close + 1;
        } else {
            // find gives npos when no space follows, and min clamps that to the end of the text.
            const std::size_t end = std::min(text.find(' ', position), text.size());
            tokens.emplace_back(text.substr(position, end - position));
            position = end;
        }
    }
    return tokens;
}

std::string quoted(const std::string& token) {
    // A lone `"` is refused because a token needs both quotes; `""` yields an empty string.
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        fail("the requirement expects a string");
    }
    return token.substr(1, token.size() - 2);
}

// "leaf[subject.OU]" or "1[field.1.2.3]": the position and the key inside.
std::pair<std::size_t, std::string> certificateKey(const std::string& token) {
    // For "1[field.1.2.3]" the bracket is at 1, the position is "1" and the key is "field.1.2.3";
    // the size arithmetic drops both brackets.
    const std::size_t open = token.find('[');
    if (open == std::string::npos || token.back() != ']') {
        fail("the requirement names no certificate field");
    }
    const std::string position = token.substr(0, open);
    const std::string key = token.substr(open + 1, token.size() - open - 2);
    if (position == "leaf") {
        return {0, key};
    }
    // At most two digits, so positions run 0 to 99 and stoul cannot throw or overflow; "0" names
    // the leaf just as "leaf" does.
    if (position.empty() || position.size() > 2 || position.find_first_not_of("0123456789") != std::string::npos) {
        fail("the requirement names an unknown certificate");
    }
    return {std::size_t(std::stoul(position)), key};
}

bool isObjectIdentifier(std::string_view text) {
    // Accepts dotted decimals with no empty arc: "1.2.3" and "5" pass, while ".1", "1." and "1..2"
    // fail.
    if (text.empty() || text.front() == '.' || text.back() == '.') {
        return false;
    }
    return text.find_first_not_of("0123456789.") == std::string_view::npos && text.find("..") == std::string_view::npos;
}

// At least one clause is needed, and each must be followed by the end or "and". Empty text or a
// trailing "and" fails in next() as ending early.
std::vector<Clause> parseRequirement(std::string_view text) {
    const std::vector<std::string> tokens = requirementTokens(text);
    std::vector<Clause> clauses;
    std::size_t index = 0;
    auto next = [&]() -> const std::string& {
        if (index >= tokens.size()) {
            fail("the requirement ends early");
        }
        return tokens[index++];
    };
    for (;;) {
        const std::string& word = next();
        if (word == "anchor") {
            // Short-circuiting means "generic" is read only after "apple" matched; either mismatch
            // refuses.
            if (next() != "apple" || next() != "generic") {
                fail("the requirement names an unknown anchor");
            }
            clauses.push_back({Clause::Kind::anchor, {}, 0});
        } else if (word == "identifier") {
            clauses.push_back({Clause::Kind::identifier, quoted(next()), 0});
        } else if (word == "certificate") {
            const auto [position, key] = certificateKey(next());
            if (key == "subject.OU") {
                if (next() != "=") {
                    fail("the requirement expects \"=\"");
                }
                clauses.push_back({Clause::Kind::organisationalUnit, quoted(next()), position});
            } else if (key.starts_with("field.") && isObjectIdentifier(key.substr(6))) {
                if (next() != "exists") {
                    fail("the requirement expects \"exists\"");
                }
                clauses.push_back({Clause::Kind::extension, key.substr(6), position});
            } else {
                fail("the requirement names an unknown certificate field");
            }
        } else {
            fail("the requirement has an unknown clause");
        }
        // The text may end only after a complete clause, which is the loop's sole normal exit.
        if (index == tokens.size()) {
            return clauses;
        }
        if (tokens[index++] != "and") {
            fail("the requirement has text after its clauses");
        }
    }
}

// --- Checking a signature -----------------------------------------------------

// The verified chain of a certificate signature, leaf first and the anchor
// last; checks the leaf key's signature over the record on the way.
CertificateStack verifiedChain(const SignatureRecord& record, const std::string& anchorPem) {
    // Requires at least one certificate, because front() is taken as the leaf; checkRecord calls
    // this only when the record has certificates. The rest are passed as untrusted intermediates,
    // and only the anchor is put in the trusted store.
    std::vector<Certificate> certificates;
    for (const Bytes& der : record.certificates) {
        certificates.push_back(certificateFromDer(der));
    }
    X509* leaf = certificates.front().get();

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    const Certificate anchor = certificateFromPem(anchorPem);
    CertificateStack untrusted(sk_X509_new_null());
    if (!store || !untrusted || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
        fail("out of memory");
    }
    for (std::size_t index = 1; index < certificates.size(); ++index) {
        // The reference is added only after a push succeeds. The stack's pop_free and the vector's
        // owners then each drop one reference of their own.
        if (sk_X509_push(untrusted.get(), certificates[index].get()) == 0) {
            fail("out of memory");
        }
        X509_up_ref(certificates[index].get());
    }
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf, untrusted.get()) != 1) {
        fail("out of memory");
    }
    // X509_V_FLAG_X509_STRICT adds OpenSSL's strict checks of certificate encoding and extensions
    // to the path validation.
    X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_X509_STRICT);
    if (X509_verify_cert(context.get()) != 1) {
        fail(std::string("the certificate chain does not lead to the trusted anchor: ") +
             X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    // Besides leading to the anchor, the leaf must carry the code-signing bit of extended key
    // usage as OpenSSL reports it.
    if ((X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0) {
        fail("the leaf certificate is not for code signing");
    }

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> verify(EVP_MD_CTX_new());
    const Bytes message = record.signedMessage();
    // One-shot SHA-256 verification of the record's signature over its signed message with the
    // leaf's public key; any setup or verification failure gets the same refusal.
    if (!verify || EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(leaf)) != 1 ||
        EVP_DigestVerify(verify.get(), record.signature.data(), record.signature.size(), message.data(),
                         message.size()) != 1) {
        fail("the signature does not match the leaf certificate");
    }
    // get1_chain returns a new stack with its own references, leaf first and the anchor last, so
    // it outlives the context freed on return.
    return CertificateStack(X509_STORE_CTX_get1_chain(context.get()));
}

struct Located {
    std::filesystem::path file;    // the signed file
    // Stays empty when the file seals no bundle, which is how callers tell the two cases apart.
    std::filesystem::path bundle;  // its bundle, when the file is a bundle's main executable
    SignatureRecord record;
};

// The file's record, read from its end alone: a file without one is
// refused before any of it is hashed.
SignatureRecord requireRecord(bool marked, const std::optional<SignatureRecord>& record,
                              const std::filesystem::path& file) {
    // A file with no signature mark is unsigned, while a mark without a parsed record is
    // malformed; only a present record is returned, as a copy.
    if (!marked) {
        fail(file.string() + " is not signed");
    }
    if (!record) {
        fail("the signature of " + file.string() + " is malformed");
    }
    return *record;
}

SignatureRecord recordOf(const std::filesystem::path& file, FileInspections& files) {
    // The lambda returns a reference into `files`, so the reading lives as long as that
    // FileInspections.
    const RecordReading& reading = signedRead([&]() -> const RecordReading& { return files.recordOf(file); });
    return requireRecord(reading.marked, reading.record, file);
}

void requireUnchanged(const std::optional<Sha256Digest>& contentDigest, const SignatureRecord& record,
                      const std::filesystem::path& file) {
    // Any difference between the digest just computed and the one in the record refuses the file.
    if (contentDigest != record.contentDigest) {
        fail(file.string() + " was changed after it was signed");
    }
}

// The bundle a main executable's record names, by walking up as many levels
// as the sealed path has; the path must be the one the seal names.
std::filesystem::path bundleAround(const std::filesystem::path& file, const SignatureRecord& record) {
    // Walks up one parent per component of the recorded path. For "/A/X.app/Contents/MacOS/main"
    // and "Contents/MacOS/main" it walks up three levels to "/A/X.app", and rejoining must give
    // back the file exactly. A file "main" sealed as "main" leaves an empty root and is refused.
    std::filesystem::path root = file;
    const std::filesystem::path relative(record.mainExecutable);
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        root = root.parent_path();
    }
    if (root.empty() || (root / relative) != file) {
        fail("the main executable is outside its bundle");
    }
    return root;
}

// Finds the signed file of the code at a path and reads its record: a
// bundle's main executable, or the file itself, which when it seals a
// bundle brings that bundle along. Nothing is hashed yet.
Located locate(const std::filesystem::path& code, FileInspections& files) {
    std::error_code error;
    // status follows links, and a missing path or an unreadable one is reported as no code.
    const auto status = std::filesystem::status(code, error);
    if (error) {
        fail("no code at " + code.string());
    }
    Located located;
    // For a directory, the bundle's own main-executable name must equal the one in the record, so
    // an executable signed outside this bundle cannot stand in for its main executable.
    if (std::filesystem::is_directory(status)) {
        const std::string main = signedRead([&] { return bundleMainExecutable(code); });
        located.bundle = code;
        located.file = code / main;
        located.record = recordOf(located.file, files);
        if (located.record.mainExecutable != main) {
            fail("the main executable does not seal its bundle");
        }
        return located;
    }
    located.file = code;
    located.record = recordOf(code, files);
    // A plain file whose record names a main executable is taken as that bundle's main executable,
    // and its bundle is found by walking up.
    if (!located.record.mainExecutable.empty()) {
        located.bundle = bundleAround(code, located.record);
    }
    return located;
}

// Needs a non-empty identifier, and the ad hoc flag set exactly when both certificates and
// signature are absent (an ad hoc flag with a certificate is refused). A seal is allowed only with
// a main executable.
void checkRecordShape(const SignatureRecord& record) {
    const bool adhoc = (record.flags & adhocSignatureFlag) != 0;
    if (record.identifier.empty()) {
        fail("the signature has no identifier");
    }
    if (adhoc != record.certificates.empty() || adhoc != record.signature.empty()) {
        fail("the signature is neither ad hoc nor made by a certificate");
    }
    if (record.mainExecutable.empty() && !record.seal.empty()) {
        fail("the signature seals files of no bundle");
    }
}

// The chain is non-null only when the record had certificates and they verified, so for ad hoc
// code every anchor and certificate clause fails. An OU clause compares the first OU entry, and an
// absent OU never matches.
bool satisfies(const Clause& clause, const SignatureRecord& record, STACK_OF(X509) * chain) {
    switch (clause.kind) {
        case Clause::Kind::anchor:
            return chain != nullptr;
        case Clause::Kind::identifier:
            return record.identifier == clause.value;
        case Clause::Kind::organisationalUnit:
        case Clause::Kind::extension: {
            if (chain == nullptr || clause.certificate >= std::size_t(sk_X509_num(chain))) {
                return false;
            }
            X509* certificate = sk_X509_value(chain, int(clause.certificate));
            if (clause.kind == Clause::Kind::extension) {
                return hasExtension(certificate, clause.value);
            }
            return organisationalUnit(certificate) == clause.value;
        }
    }
    // Reached only if the kind holds a value outside the enumeration.
    return false;
}

// What the record alone shows: its shape, its certificate chain and
// signature, and the requirement. Runs before any file is hashed, so code
// that is not the code asked for costs no more than its record.
void checkRecord(const SignatureRecord& record, const std::vector<Clause>* clauses, const std::string& anchorPem) {
    // Shape first, then chain and leaf signature, then the clauses; a null clause list means no
    // requirement is checked.
    checkRecordShape(record);
    CertificateStack chain;
    if (!record.certificates.empty()) {
        chain = verifiedChain(record, anchorPem);
    }
    if (clauses != nullptr) {
        for (const Clause& clause : *clauses) {
            if (!satisfies(clause, record, chain.get())) {
                fail("the code does not satisfy its requirement");
            }
        }
    }
}

// Declared ahead because checkBundle and checkCode call each other.
void checkCode(const std::filesystem::path& code, std::uint32_t flags, const std::vector<Clause>* clauses,
               const std::string& anchorPem, FileInspections& files, int nesting);

// The bundle's seal of its main executable's record, and with the
// nested-code flag each sealed file that carries a signature.
void checkBundle(const std::filesystem::path& bundle, const SignatureRecord& record, std::uint32_t flags,
                 const std::string& anchorPem, FileInspections& files, int nesting) {
    // The recomputed seal must equal the recorded one as a whole.
    if (signedRead([&] { return sealOf(bundle, record.mainExecutable, files); }) != record.seal) {
        fail("a file of the bundle " + bundle.string() + " differs from its seal");
    }
    // Nested code is checked without a requirement but with the same anchor and flags, one nesting
    // level deeper; symbolic links in the seal are not followed as code.
    if ((flags & CodeValidation::checkNestedCode) != 0) {
        for (const SealedFile& sealed : record.seal) {
            if (sealed.symbolicLink) {
                continue;
            }
            const std::filesystem::path nested = bundle / sealed.path;
            // Only sealed files marked as signed get their own check; the rest are covered by the
            // seal alone.
            if (signedRead([&] { return files.of(nested).marked; })) {
                checkCode(nested, flags, nullptr, anchorPem, files, nesting + 1);
            }
        }
    }
}

// `files` holds what this check has read so far, so the nested checks take
// their files from the bundle's seal check instead of reading them again.
void checkCode(const std::filesystem::path& code, std::uint32_t flags, const std::vector<Clause>* clauses,
               const std::string& anchorPem, FileInspections& files, int nesting) {
    // The top level is 0, so eight levels of nested code are checked and a ninth is refused.
    if (nesting > 8) {
        fail("code is nested too deeply");
    }
    // Only the record is read before checkRecord, so a record that fails costs no hashing; the
    // digest and then the bundle come after.
    const Located located = locate(code, files);
    checkRecord(located.record, clauses, anchorPem);
    requireUnchanged(signedRead([&] { return files.of(located.file).contentDigest; }), located.record, located.file);
    if (!located.bundle.empty()) {
        checkBundle(located.bundle, located.record, flags, anchorPem, files, nesting);
    }
}

// Opens each component of `relative` below the directory `root` without
// following a link; the last must be the file `status` describes.
bool holdsFile(int root, const std::filesystem::path& relative, const struct stat& status) {
    // True only if the final component opens as a regular file with the device and inode in
    // `status`. Links are not followed, each intermediate part must open as a directory, and an
    // empty path gives false.
    UniqueFd current;
    int at = root;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
        const bool last = std::next(part) == relative.end();
        current = UniqueFd(::openat(at, part->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY)));
        if (!current) {
            return false;
        }
        // The next openat runs before `current` is reassigned, so `at` is still the parent's open
        // descriptor when it is used.
        at = current.get();
    }
    struct stat found {};
    return current && ::fstat(current.get(), &found) == 0 && S_ISREG(found.st_mode) &&
           found.st_dev == status.st_dev && found.st_ino == status.st_ino;
}

// The path the program was started from, read once as it starts: once an
// update replaces the bundle, the system names the running file as deleted
// or under the path it was moved aside to, while the program's code is
// still the one installed at its path.
const std::optional<std::filesystem::path>& startPath() {
    // A function-local static, initialised once; an unreadable /proc/self/exe leaves it nullopt.
    static const std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
        std::error_code error;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::nullopt;
        }
        return self;
    }();
    return path;
}
// Calling startPath during this file's static initialisation records the path as the program
// starts, before any later check asks for it.
[[maybe_unused]] const bool startPathRead = startPath().has_value();

}  // namespace

// Each instance starts with an empty cache of its own, shared by its checks through kept_.
StandInCodeSignature::StandInCodeSignature(std::string anchorCertificatePem)
    : anchor_(std::move(anchorCertificatePem)), kept_(std::make_shared<KeptInspections>()) {}

// Refuses rather than guessing when the start path could not be read.
std::filesystem::path StandInCodeSignature::ownCode() const {
    if (!startPath()) {
        fail("the running program's executable is unknown");
    }
    return *startPath();
}

// The requirement is parsed before any file is read, so a malformed requirement fails without
// touching the code; each call gets a fresh FileInspections over the kept cache.
void StandInCodeSignature::checkValidity(const std::filesystem::path& code, std::uint32_t flags,
                                         std::optional<std::string_view> requirement) const {
    std::vector<Clause> clauses;
    if (requirement) {
        clauses = parseRequirement(*requirement);
    }
    FileInspections files(kept_.get());
    checkCode(code, flags, requirement ? &clauses : nullptr, anchor_, files, 0);
}

// The requirement here is mandatory, and the descriptor's fstat names the file that the cache and
// holdsFile compare against.
void StandInCodeSignature::checkOpenExecutable(int descriptor, const std::filesystem::path& path,
                                               std::uint32_t flags, std::string_view requirement) const {
    const std::vector<Clause> clauses = parseRequirement(requirement);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        fail("the executable cannot be examined");
    }
    signedRead([&] { requireSignableFile(status, path); });

    // A cache hit skips reading the record. On a miss the record is checked before hashing; the
    // full inspection must then hold a record that encodes identically, which catches a file
    // rewritten between the two reads. It is cached only if a second fstat succeeds.
    std::optional<FileInspection> inspection = kept_->find(status);
    SignatureRecord record;
    if (inspection) {
        record = requireRecord(inspection->marked, inspection->record, path);
        checkRecord(record, &clauses, anchor_);
    } else {
        const RecordReading reading =
            signedRead([&] { return readRecord(descriptor, std::uint64_t(status.st_size), path); });
        record = requireRecord(reading.marked, reading.record, path);
        checkRecord(record, &clauses, anchor_);
        inspection = signedRead([&] { return inspectDescriptor(descriptor, status, path); });
        if (!inspection->record || inspection->record->encode() != record.encode()) {
            fail(path.string() + " changed while it was checked");
        }
        struct stat after {};
        if (::fstat(descriptor, &after) == 0) {
            kept_->keep(status, after, *inspection);
        }
    }
    // Both paths end in the same digest comparison, from the cached or the fresh inspection.
    requireUnchanged(inspection->contentDigest, record, path);
    // A file that seals no bundle is fully checked at this point.
    if (record.mainExecutable.empty()) {
        return;
    }

    // The bundle is the directory the system names around the running file.
    // It is held open and must hold this very file where the record says,
    // and it is read through the held descriptor, so a directory renamed or
    // replaced meanwhile changes nothing. A file the system reports as
    // deleted has no bundle.
    const std::string named = path.string();
    constexpr std::string_view deleted = " (deleted)";
    // A path such as "/A/X.app/Contents/MacOS/main (deleted)" ends with the suffix and is refused
    // before any bundle is looked for.
    if (named.size() >= deleted.size() && named.compare(named.size() - deleted.size(), deleted.size(), deleted) == 0) {
        fail(named + " is no longer on disk");
    }
    const std::filesystem::path bundle = bundleAround(path, record);
    // Opened without O_NOFOLLOW, so the directory named around the file is held as it resolves
    // now; holdsFile then proves it contains this very file.
    const UniqueFd held(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held || !holdsFile(held.get(), record.mainExecutable, status)) {
        fail("the running executable is not the main executable of " + bundle.string());
    }
    FileInspections files(kept_.get());
    // The /proc/self/fd path resolves through the held descriptor, and nesting starts again at 0
    // for the bundle's own check.
    checkBundle(std::filesystem::path("/proc/self/fd") / std::to_string(held.get()), record, flags, anchor_, files, 0);
}

// Reads the record only, with no cache, and validates nothing. The team identifier is the first OU
// of the first certificate, left empty for ad hoc code.
SigningInformation StandInCodeSignature::signingInformation(const std::filesystem::path& code) const {
    FileInspections files;
    const Located located = locate(code, files);
    SigningInformation information;
    information.identifier = located.record.identifier;
    information.flags = located.record.flags;
    if (!located.record.certificates.empty()) {
        information.teamIdentifier = organisationalUnit(certificateFromDer(located.record.certificates.front()).get());
    }
    return information;
}

const CodeSignature& systemCodeSignature() {
    // Built once on first use from the anchor compiled into the program, then shared by every
    // caller.
    static const StandInCodeSignature codeSignature{std::string(signing::anchorCertificatePem)};
    return codeSignature;
}

}  // namespace talvo
