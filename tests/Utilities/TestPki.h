/*
 * Builds throwaway EC certificates for TLS tests and writes them as PEM files. Key and Cert are
 * unique_ptrs whose deleters call the OpenSSL free functions, so callers own what EVP_EC_gen and
 * MakeCert return. MakeCert makes either a self-signed CA or a leaf signed by a given issuer.
 * WriteCertPem and WriteKeyPem then store them where a server or client can load them.
 */
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Certificates made on the fly for the TLS tests.
namespace TestPki {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A certificate for `name` (a host name or an IP address) (or a CA when `issuer` is null), signed by the
// issuer's key.
inline Cert MakeCert(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    Cert cert(X509_new());
    // A version value of 2 means X.509 v3, which the extensions added below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago for one day, so a small clock difference cannot make a fresh
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1,
                               -1, 0);
    // Without an issuer the certificate names itself as issuer, which makes it self-signed.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the issuer for the authority key identifier and the subject for the
    // subject key identifier. For a CA, both are the certificate itself.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    in6_addr ip{};
    const bool isIp = inet_pton(AF_INET, name, &ip) == 1 || inet_pton(AF_INET6, name, &ip) == 1;
    const std::string san = std::string(isIp ? "IP:" : "DNS:") + name;
    // Leaves get serverAuth and the SAN. The CA gets only basic constraints, its signing usages
    // and a key identifier, with no SAN.
    const std::vector<std::pair<int, std::string>> extensions =
        issuer ? std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:FALSE"},
                                                          {NID_key_usage, "critical,digitalSignature"},
                                                          {NID_ext_key_usage, "serverAuth"},
                                                          {NID_subject_alt_name, san},
                                                          {NID_subject_key_identifier, "hash"},
                                                          {NID_authority_key_identifier, "keyid:always"}}
               : std::vector<std::pair<int, std::string>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                                          {NID_subject_key_identifier, "hash"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        // A bad extension string fails the test, but the certificate is still signed without that
        // extension.
        EXPECT_NE(ext, nullptr) << value;
        if (ext == nullptr) continue;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // A null issuerKey means the certificate is signed with its own key.
    EXPECT_GT(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()), 0);
    return cert;
}

inline bool WriteCertPem(const std::string& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    const bool ok = PEM_write_X509(file, cert) == 1;
    // fclose runs even when writing failed, and a failure while closing also makes the result
    // false.
    return std::fclose(file) == 0 && ok;
}

inline bool WriteKeyPem(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    // The private key is written without a passphrase, so a server can load it unattended.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(file) == 0 && ok;
}

}  // namespace TestPki
