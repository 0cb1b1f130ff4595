#include "Utilities/LibrarySetUp.h"

#include <curl/curl.h>
#include <ldap.h>
#include <openssl/crypto.h>

#include <mutex>

namespace Utilities {

bool SetUpLibraries() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        // libcurl's TLS builds on OpenSSL, so OpenSSL comes first.
        const bool crypto = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                                    OPENSSL_INIT_ADD_ALL_DIGESTS,
                                                nullptr) == 1;
        const bool http = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        // Reading a global option makes libldap read ldap.conf and set its
        // defaults now, instead of in the first session's thread.
        int version = 0;
        const bool ldap = ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS;
        ok = crypto && http && ldap;
    });
    return ok;
}

}  // namespace Utilities
