/*
 * Creates a self-signed authority and lets it sign server leaves, with keys and certificates held
 * in unique_ptrs so that a throw on the way frees them. issue() makes a new key, fills in the
 * basic fields and the authority's name as issuer, adds the extensions, signs and writes two
 * files. The signature comes after the extensions because it covers them. Issuing changes nothing
 * in the authority, so the caller chooses the serial number.
 */
#pragma once
// Certificate authorities and server certificates made at test time with the OpenSSL library,
// written as PEM files: a test's own CA, leaves it signs for chosen names and addresses, and
// as many unrelated CAs as a test needs.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orva::test {

class TestAuthority {
public:
    explicit TestAuthority(const std::string& name) : key_(newKey()), cert_(X509_new(), X509_free) {
        fill(cert_.get(), name, key_.get(), 1);
        X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
        addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        // issue() relies on this: a leaf's authority key identifier is taken from it. The hash
        // needs the public key that fill() set.
        addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
        sign(cert_.get(), key_.get());
    }

    void writeCertificate(const std::filesystem::path& file) const { writeCert(file, cert_.get()); }

    // A server certificate for `names` ("localhost", "127.0.0.1", ...), signed by this authority.
    void issue(const std::vector<std::string>& names, const std::filesystem::path& certFile,
               const std::filesystem::path& keyFile, long serial = 2) const {
        const Key key = newKey();
        const std::unique_ptr<X509, decltype(&X509_free)> leaf(X509_new(), X509_free);
        // Without names the common name is "server" and no alternative name is added.
        fill(leaf.get(), names.empty() ? "server" : names.front(), key.get(), serial);
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(cert_.get()));
        std::string san;
        for (const auto& n : names) {
            const bool address = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != std::string::npos;
            san += (san.empty() ? "" : ",") + std::string(address ? "IP:" : "DNS:") + n;
        }
        addExtension(cert_.get(), leaf.get(), NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert_.get(), leaf.get(), NID_ext_key_usage, "serverAuth");
        addExtension(cert_.get(), leaf.get(), NID_authority_key_identifier, "keyid");
        if (!san.empty()) addExtension(cert_.get(), leaf.get(), NID_subject_alt_name, san);
        sign(leaf.get(), key_.get());
        writeCert(certFile, leaf.get());
        // "w" empties the file first, so keyFile must differ from certFile or the certificate is
        // lost.
        FILE* k = std::fopen(keyFile.c_str(), "w");
        if (k == nullptr) throw std::runtime_error("cannot write " + keyFile.string());
        // No cipher and no passphrase: the key is stored unencrypted, so a server loads it without
        // a prompt.
        PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(k);
    }

private:
    using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

    static Key newKey() {
        Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        if (!key) throw std::runtime_error("no test key");
        return key;
    }

    static void fill(X509* cert, const std::string& commonName, EVP_PKEY* key, long serial) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // The end lies an hour ahead, so a test that runs longer needs new certificates.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    }

    static void addExtension(X509* issuer, X509* cert, int nid, const std::string& value) {
        X509V3_CTX ctx;
        // No configuration database is attached, so the value must be complete in itself and
        // cannot refer to configuration sections.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // OpenSSL returns null for a value it cannot parse, such as a malformed address among the
        // alternative names.
        if (ext == nullptr) throw std::runtime_error("bad test certificate extension " + value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static void sign(X509* cert, EVP_PKEY* key) {
        // X509_sign returns the size of the signature, so zero or less means failure.
        if (X509_sign(cert, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
    }

    static void writeCert(const std::filesystem::path& file, X509* cert) {
        FILE* c = std::fopen(file.c_str(), "w");
        if (c == nullptr) throw std::runtime_error("cannot write " + file.string());
        PEM_write_X509(c, cert);
        std::fclose(c);
    }

    Key key_;
    std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace orva::test
