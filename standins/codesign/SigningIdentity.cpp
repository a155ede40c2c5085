#include "standins/codesign/SigningIdentity.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "platform/SharedFile.hpp"

namespace talvo::codesign {
namespace {

// The markers the requirement asks for: the developer-ID intermediate on
// certificate 1 and the developer-ID application leaf.
constexpr const char* intermediateMarker = "1.2.840.113635.100.6.2.6";
constexpr const char* leafMarker = "1.2.840.113635.100.6.1.13";
// Thirty years of 365 days, in seconds, counted from the moment of issue and used for notAfter.
constexpr long validSeconds = 30L * 365 * 24 * 60 * 60;

// Lets each memory BIO be freed on every path, including the throws from opensslFailure.
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Takes the oldest queued OpenSSL error and appends its text, truncated to fit the 256-byte
// buffer.
[[noreturn]] void opensslFailure(const std::string& what) {
    char buffer[256] = "";
    ERR_error_string_n(ERR_get_error(), buffer, sizeof buffer);
    throw ToolError(what + ": " + buffer);
}

// Binary mode keeps the PEM bytes exactly as stored; a file that cannot be opened throws
// ToolError.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ToolError("cannot read " + path.string());
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Every key of the chain (anchor, intermediate and leaf) is a fresh P-256 key made here.
Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        opensslFailure("cannot create a key");
    }
    return key;
}

// The PEM text is read from a read-only memory BIO over the string, so the string must outlive the
// read.
Key loadKey(const std::filesystem::path& path) {
    const std::string pem = readText(path);
    Bio input(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Key key(input ? PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        opensslFailure("cannot read the key " + path.string());
    }
    return key;
}

Certificate loadCertificate(const std::filesystem::path& path) {
    const std::string pem = readText(path);
    Bio input(BIO_new_mem_buf(pem.data(), int(pem.size())));
    Certificate certificate(input ? PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) {
        opensslFailure("cannot read the certificate " + path.string());
    }
    return certificate;
}

// No cipher is given, so the key is written unencrypted; the BIO owns its buffer, so the text is
// copied out before the BIO is freed.
std::string keyPem(EVP_PKEY* key) {
    Bio output(BIO_new(BIO_s_mem()));
    if (!output || PEM_write_bio_PrivateKey(output.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        opensslFailure("cannot encode a key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(output.get(), &data);
    return std::string(data, std::size_t(size));
}

std::string certificatePem(X509* certificate) {
    Bio output(BIO_new(BIO_s_mem()));
    if (!output || PEM_write_bio_X509(output.get(), certificate) != 1) {
        opensslFailure("cannot encode a certificate");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(output.get(), &data);
    return std::string(data, std::size_t(size));
}

// Giving the context both issuer and subject lets "hash" and "keyid:always" be computed from their
// keys. X509_add_ext keeps its own copy, so the extension is freed on both paths.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        opensslFailure("cannot add a certificate extension");
    }
    X509_EXTENSION_free(extension);
}

// A non-critical extension holding an ASN.1 NULL, the form of the markers.
void addMarker(X509* certificate, const char* oid) {
    // OBJ_txt2obj with 1 accepts only the dotted numeric form. The object, the value and the
    // extension are freed whether or not the add succeeded, and only then is a failure reported.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    static const unsigned char null[] = {0x05, 0x00};
    X509_EXTENSION* extension = nullptr;
    if (object != nullptr && value != nullptr && ASN1_OCTET_STRING_set(value, null, sizeof null) == 1) {
        extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    }
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
    if (!added) {
        opensslFailure("cannot add a marker extension");
    }
}

// An empty field is left out of the name instead of being written empty; the anchor and the
// intermediate have no OU.
struct Subject {
    std::string commonName;
    std::string organisationalUnit;
};

// A certificate for the key, issued by the issuer (or self-signed when the
// issuer is null).
Certificate issue(EVP_PKEY* key, const Subject& subject, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                  const char* marker) {
    // Version value 2 means an X.509 v3 certificate, which is required for the extensions added
    // below.
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), 2) != 1) {
        opensslFailure("cannot create a certificate");
    }
    // A random 120-bit serial, so reissuing the same subject still gives a distinct serial.
    BIGNUM* serial = BN_new();
    const bool serialSet = serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                           BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
    BN_free(serial);
    if (!serialSet) {
        opensslFailure("cannot set a serial number");
    }
    // notBefore is set one day back, so a verifier whose clock lags by up to a day still accepts a
    // fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 60 * 60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validSeconds);

    X509_NAME* name = X509_get_subject_name(certificate.get());
    auto add = [&](const char* field, const std::string& value) {
        if (!value.empty() &&
            X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) != 1) {
            opensslFailure("cannot name a certificate");
        }
    };
    add("CN", subject.commonName);
    add("OU", subject.organisationalUnit);
    add("O", "Talvo IP build");
    // With no issuer, the certificate names itself as issuer and is signed with its own key (see
    // the key choice when signing), which makes it self-signed.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1 ||
        X509_set_pubkey(certificate.get(), key) != 1) {
        opensslFailure("cannot fill a certificate");
    }
    addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    // The anchor puts no path length limit on the chain. The intermediate has pathlen:0, so it can
    // issue only end certificates. The leaf is not a CA and may only sign, for code signing.
    if (authority) {
        addExtension(certificate.get(), signer, NID_basic_constraints,
                     issuer == nullptr ? "critical,CA:TRUE" : "critical,CA:TRUE,pathlen:0");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(certificate.get(), signer, NID_ext_key_usage, "codeSigning");
    }
    if (marker != nullptr) {
        addMarker(certificate.get(), marker);
    }
    if (X509_sign(certificate.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        opensslFailure("cannot sign a certificate");
    }
    return certificate;
}

// Returns the raw bytes of the first OU entry, or empty when there is none. ensure compares this
// with the team: a leaf with OU "T1" is kept for team "T1", while team "T2" gets a new leaf key
// and certificate.
std::string organisationalUnit(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0) {
        return {};
    }
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       std::size_t(ASN1_STRING_length(value)));
}

// For team "T1" the leaf's CN ends in "(T1)", its OU is "T1", and it carries the leaf marker.
Certificate issueLeaf(EVP_PKEY* key, const std::string& team, X509* intermediate, EVP_PKEY* intermediateKey) {
    return issue(key, {"Developer ID Application: Talvo IP build (" + team + ")", team}, intermediate, intermediateKey,
                 false, leafMarker);
}

}  // namespace

SigningDirectory::SigningDirectory(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path SigningDirectory::file(const std::string& name) const {
    return directory_ / name;
}

// permissions with owner_all replaces the mode with owner read, write and execute only, even when
// the directory already exists.
void SigningDirectory::ensure(const std::string& team) const {
    std::filesystem::create_directories(directory_);
    std::filesystem::permissions(directory_, std::filesystem::perms::owner_all);
    const bool haveAuthorities =
        std::filesystem::exists(file("anchor.pem")) && std::filesystem::exists(file("anchor.key")) &&
        std::filesystem::exists(file("intermediate.pem")) && std::filesystem::exists(file("intermediate.key"));
    // Keys are written with mode 0600 and certificates with 0644. leaf.pem is removed because it
    // was issued by the replaced intermediate; removing a missing file is not an error.
    if (!haveAuthorities) {
        const Key anchorKey = newKey();
        const Certificate anchor =
            issue(anchorKey.get(), {"Talvo IP build stand-in root", ""}, nullptr, nullptr, true, nullptr);
        const Key intermediateKey = newKey();
        const Certificate intermediate = issue(intermediateKey.get(), {"Talvo IP build developer ID authority", ""},
                                               anchor.get(), anchorKey.get(), true, intermediateMarker);
        replaceSharedFile(file("anchor.key"), viewOf(keyPem(anchorKey.get())), 0600);
        replaceSharedFile(file("anchor.pem"), viewOf(certificatePem(anchor.get())), 0644);
        replaceSharedFile(file("intermediate.key"), viewOf(keyPem(intermediateKey.get())), 0600);
        replaceSharedFile(file("intermediate.pem"), viewOf(certificatePem(intermediate.get())), 0644);
        std::filesystem::remove(file("leaf.pem"));
    }
    // The leaf is kept only when both of its files exist and its OU equals the team. Otherwise a
    // new leaf key is made under the same intermediate.
    if (std::filesystem::exists(file("leaf.pem")) && std::filesystem::exists(file("leaf.key")) &&
        organisationalUnit(loadCertificate(file("leaf.pem")).get()) == team) {
        return;
    }
    // The intermediate is read back from disk even right after it was created, so both cases go
    // down one path.
    const Key intermediateKey = loadKey(file("intermediate.key"));
    const Certificate intermediate = loadCertificate(file("intermediate.pem"));
    const Key leafKey = newKey();
    const Certificate leaf = issueLeaf(leafKey.get(), team, intermediate.get(), intermediateKey.get());
    replaceSharedFile(file("leaf.key"), viewOf(keyPem(leafKey.get())), 0600);
    replaceSharedFile(file("leaf.pem"), viewOf(certificatePem(leaf.get())), 0644);
}

// The target gets no authority keys, so calling ensure on it would find the authorities missing
// and replace the whole chain.
void SigningDirectory::deriveTeam(const std::string& team, const std::filesystem::path& target) const {
    const SigningDirectory derived(target);
    std::filesystem::create_directories(target);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    const Key intermediateKey = loadKey(file("intermediate.key"));
    const Certificate intermediate = loadCertificate(file("intermediate.pem"));
    const Key leafKey = newKey();
    const Certificate leaf = issueLeaf(leafKey.get(), team, intermediate.get(), intermediateKey.get());
    replaceSharedFile(derived.file("anchor.pem"), viewOf(readText(file("anchor.pem"))), 0644);
    replaceSharedFile(derived.file("intermediate.pem"), viewOf(readText(file("intermediate.pem"))), 0644);
    replaceSharedFile(derived.file("leaf.key"), viewOf(keyPem(leafKey.get())), 0600);
    replaceSharedFile(derived.file("leaf.pem"), viewOf(certificatePem(leaf.get())), 0644);
}

Key SigningDirectory::leafKey() const {
    return loadKey(file("leaf.key"));
}

// Reads the files in the order leaf, intermediate, anchor; a missing or unreadable file throws.
// i2d_X509 allocates the DER buffer, which is copied into Bytes and then freed with OPENSSL_free.
std::vector<Bytes> SigningDirectory::chain() const {
    std::vector<Bytes> chain;
    for (const char* name : {"leaf.pem", "intermediate.pem", "anchor.pem"}) {
        const Certificate certificate = loadCertificate(file(name));
        unsigned char* der = nullptr;
        const int size = i2d_X509(certificate.get(), &der);
        if (size <= 0) {
            opensslFailure("cannot encode a certificate");
        }
        chain.emplace_back(der, der + size);
        OPENSSL_free(der);
    }
    return chain;
}

// Returns the anchor file's text as stored, without parsing it.
std::string SigningDirectory::anchorPem() const {
    return readText(file("anchor.pem"));
}

}  // namespace talvo::codesign
