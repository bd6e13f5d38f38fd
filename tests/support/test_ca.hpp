/*
 * Builds a self-signed P-256 authority in memory and signs leaf certificates with its key. The
 * constructor makes the authority once; issue() then creates a fresh key and certificate per call,
 * takes the issuer name and the signing key from the authority, and writes the results to disk.
 * Both share fill() for the basic fields and extend() for the extensions, and both sign last,
 * because the signature covers everything set before it.
 */
#pragma once
// A throw-away certificate authority made at test time, and certificates it signs for servers
// and clients, written as PEM files.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace orva::test {

class TestCa {
public:
    explicit TestCa(const std::string& name) : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
        if (key_ == nullptr || cert_ == nullptr) throw std::runtime_error("cannot make a test CA");
        fill(cert_, key_, name, 1);
        X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
        extend(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
        extend(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken from the public key, so fill() must have set that already.
        extend(cert_, cert_, NID_subject_key_identifier, "hash");
        if (X509_sign(cert_, key_, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the test CA");
    }
    ~TestCa() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    void writeCertificate(const std::filesystem::path& file) const { writeCert(file, cert_); }

    // A certificate for `commonName` with the alternative names `altNames` (for example
    // "DNS:localhost,IP:127.0.0.1"; empty: none), and its key. `keyFile` may equal `certFile`:
    // then the key follows the certificate in one file.
    void issue(const std::string& commonName, const std::string& altNames, const std::filesystem::path& certFile,
               const std::filesystem::path& keyFile, bool forClient = false) const {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The authority itself has serial 1, so the first leaf gets 2 and each later one the next
        // number.
        fill(cert, key, commonName, ++serial_);
        X509_set_issuer_name(cert, X509_get_subject_name(cert_));
        extend(cert_, cert, NID_basic_constraints, "critical,CA:FALSE");
        extend(cert_, cert, NID_ext_key_usage, forClient ? "clientAuth" : "serverAuth");
        if (!altNames.empty()) extend(cert_, cert, NID_subject_alt_name, altNames);
        if (X509_sign(cert, key_, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
        writeCert(certFile, cert);
        // Appending keeps the certificate just written when both go to one file. The paths are
        // compared as spelled, so a shared file must be given the same way twice.
        FILE* k = std::fopen(keyFile.c_str(), keyFile == certFile ? "a" : "w");
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(k);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

private:
    static void fill(X509* cert, EVP_PKEY* key, const std::string& commonName, long serial) {
        // The field counts from zero: 2 means X.509 version 3, which extensions require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
        // Valid from a minute ago, which tolerates a small clock difference, until an hour from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    }
    static void extend(X509* issuer, X509* cert, int nid, const std::string& value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext == nullptr) throw std::runtime_error("bad test certificate extension " + value);
        // X509_add_ext stores a copy, so the original is freed here.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    static void writeCert(const std::filesystem::path& file, X509* cert) {
        FILE* c = std::fopen(file.c_str(), "w");
        PEM_write_X509(c, cert);
        std::fclose(c);
    }

    EVP_PKEY* key_;
    X509* cert_;
    // Mutable because issue() is const yet counts up. Nothing guards it, so issue() is for one
    // thread at a time.
    mutable long serial_ = 1;
};

}  // namespace orva::test
