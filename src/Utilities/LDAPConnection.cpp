/*
 * Opens, configures and binds an LDAP session, then wraps searches and the walk over their
 * results. Connect resolves the host through ConnectTo and checks that it is plain host text. It
 * then builds the URL, sets the protocol, limit and TLS options before ldap_connect, and binds
 * with either a simple bind or SASL GSSAPI. Once the session exists, the returned holder owns it.
 * LDAPResult is a non-owning cursor: a search-result cursor hands out entry cursors, and an entry
 * cursor walks its attributes through a BerElement that it frees itself.
 */
#include "Utilities/LDAPConnection.h"

#include <ldap.h>
#include <sasl/sasl.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "Utilities/DateTime.h"
#include "Utilities/Log.h"
#include "Utilities/Posix/ConnectTo.h"

namespace Utilities {
namespace {

// A host name or an IP address; anything else would change the meaning of
// the URL the session is opened with.
bool IsHostText(const std::string& host) {
    // Only letters, digits, '.', '-', '_' and ':' pass, so '/', '@', '?' or brackets in a host are
    // rejected; an empty host passes here and is refused by the caller.
    return host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-_:") ==
           std::string::npos;
}

std::string MakeUrl(bool ssl, const std::string& host, std::uint32_t port) {
    // Appended piece by piece: GCC's restrict warning misfires on "x" + string.
    std::string url = ssl ? "ldaps://" : "ldap://";
    const bool ipv6 = host.find(':') != std::string::npos;
    if (ipv6) url += '[';
    url += host;
    if (ipv6) url += ']';
    // Port 0 leaves the port out, so the library uses the scheme's default.
    if (port != 0) {
        url += ':';
        url += std::to_string(port);
    }
    url += '/';
    return url;
}

// Opens the session (no traffic yet); the LDAP result code.
int OpenSession(const DualString& host, std::uint32_t port, bool ssl, LDAP** session) {
    std::string target = host.str();
    std::uint32_t targetPort = port;
    // target and targetPort start as the caller's values; whatever they hold after ConnectTo::Find
    // is what gets checked and opened.
    ConnectTo::Find(host.str(), port, target, targetPort);
    if (target.empty() || !IsHostText(target)) return LDAP_PARAM_ERROR;
    // ldap_initialize only parses the URL and allocates the handle; no connection is made until
    // ldap_connect.
    return ldap_initialize(session, MakeUrl(ssl, target, targetPort).c_str());
}

// Certificates are always demanded; the extra CA bundle, when set, is trusted
// besides the system's folder of certificates. The options only take effect
// in a new TLS context of the session.
bool EnableTls(LDAP* session) {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    if (ldap_set_option(session, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS) return false;
    const std::string caFile = ConnectTo::CaFile();
    const std::string systemFolder = ConnectTo::SystemCaFolder();
    // The system folder is set only together with an extra CA file; without one, neither location
    // is set here.
    if (!caFile.empty() &&
        (ldap_set_option(session, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str()) != LDAP_OPT_SUCCESS ||
         ldap_set_option(session, LDAP_OPT_X_TLS_CACERTDIR, systemFolder.c_str()) != LDAP_OPT_SUCCESS))
        return false;
    const int server = 0;
    // The new context is created last so that it picks up the options above; 0 asks for a client
    // context.
    return ldap_set_option(session, LDAP_OPT_X_TLS_NEWCTX, &server) == LDAP_OPT_SUCCESS;
}

// Answers every SASL prompt with its default; a Kerberos bind needs none.
int SaslDefaults(LDAP*, unsigned, void*, void* prompts) {
    // A null prompt list ends the loop at once; otherwise the list ends at SASL_CB_LIST_END.
    for (auto* prompt = static_cast<sasl_interact_t*>(prompts); prompt && prompt->id != SASL_CB_LIST_END;
         ++prompt) {
        prompt->result = prompt->defresult ? prompt->defresult : "";
        // len is measured after the default or the empty text is chosen, so it always matches
        // result.
        prompt->len = static_cast<unsigned>(std::strlen(static_cast<const char*>(prompt->result)));
    }
    return LDAP_SUCCESS;
}

int Bind(LDAP* session, const DualString& userDn, const DualString& password, bool ownAccount) {
    // An empty DN is passed as null rather than as an empty string.
    const char* dn = userDn.empty() ? nullptr : userDn.c_str();
    if (ownAccount)
        return ldap_sasl_interactive_bind_s(session, dn, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                            SaslDefaults, nullptr);
    // The credentials point into password without copying, which holds because the bind is
    // synchronous.
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.c_str())};
    return ldap_sasl_bind_s(session, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
}

void WarnTlsOption() {
    QLOG_UNPLACED(gLog.load(), kLogWarning, "Failed to eanble ldap ssl");
}

}  // namespace

std::unique_ptr<LDAPConnection> LDAPConnection::Connect(const DualString& host, std::uint32_t port,
                                                        const DualString& userDn, const DualString& password,
                                                        std::int32_t flags, DualString& error,
                                                        std::uint32_t connectSeconds,
                                                        std::uint32_t operationSeconds) {
    const bool ssl = (flags & kFlagSsl) != 0;
    LDAP* session = nullptr;
    int rc = OpenSession(host, port, ssl, &session);
    if (rc != LDAP_SUCCESS || session == nullptr) {
        // ldap_initialize can report success and still leave no handle; LDAP_NO_MEMORY then
        // supplies the message.
        error = ldap_err2string(rc != LDAP_SUCCESS ? rc : LDAP_NO_MEMORY);
        if (ssl) {
            ULOG_ERROR("ldap_sslinit failed, errMsg(%s)", error.c_str());
        } else {
            ULOG_ERROR("ldap_init failed, errMsg(%s)", error.c_str());
        }
        return nullptr;
    }
    // From here on the holder owns the session, so every failure closes it.
    std::unique_ptr<LDAPConnection> connection(new LDAPConnection(session));

    const int version = LDAP_VERSION3;
    const int noLimit = 0;
    // Set before ldap_connect, so the network timeout covers the connection and TLS; the return
    // codes of these calls are not checked.
    ldap_set_option(session, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(session, LDAP_OPT_SIZELIMIT, &noLimit);
    // Referrals are not followed, so answers come only from this server.
    ldap_set_option(session, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (connectSeconds != 0) {
        const timeval limit{static_cast<time_t>(connectSeconds), 0};
        ldap_set_option(session, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    }
    if (operationSeconds != 0) {
        const timeval limit{static_cast<time_t>(operationSeconds), 0};
        ldap_set_option(session, LDAP_OPT_TIMEOUT, &limit);
    }
    // A TLS option failure is only logged, and the connect still goes ahead.
    if (ssl && !EnableTls(session)) WarnTlsOption();

    // Returns from here on close the session through the holder's destructor.
    rc = ldap_connect(session);
    if (rc != LDAP_SUCCESS) {
        error = ldap_err2string(rc);
        ULOG_ERROR("Failed to connect to server, errMsg(%s)", error.c_str());
        return nullptr;
    }
    rc = Bind(session, userDn, password, (flags & kFlagOwnAccount) != 0);
    if (rc != LDAP_SUCCESS) {
        error = ldap_err2string(rc);
        ULOG_ERROR("Failed to make a ldap bind, errMsg(%s)", error.c_str());
        return nullptr;
    }
    return connection;
}

void LDAPConnection::MessageFree::operator()(LDAPMessage* message) const {
    ldap_msgfree(message);
}

bool LDAPConnection::search(const DualString& base, Scope scope, const DualString& filter,
                            const std::vector<std::string>& attributes, SearchResult& result,
                            DualString& error) const {
    // The C interface takes a null-terminated array of non-const char*, so the names are copied,
    // and names must outlive the call.
    std::vector<std::string> names = attributes;
    std::vector<char*> pointers;
    for (std::string& name : names) pointers.push_back(name.data());
    pointers.push_back(nullptr);
    LDAPMessage* message = nullptr;
    const int rc = ldap_search_ext_s(session_, base.c_str(), scope == Scope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
                                     filter.c_str(), pointers.data(), 0, nullptr, nullptr, nullptr, 0, &message);
    // The message goes to result even when the search fails, so a partial answer is freed by the
    // caller's holder.
    result.reset(message);
    // When the server's size limit is hit, result holds the entries returned so far.
    if (rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED) return true;
    error = ldap_err2string(rc);
    return false;
}

LDAPConnection::~LDAPConnection() {
    // ldap_unbind_ext_s sends the unbind and frees the handle.
    if (session_ != nullptr) ldap_unbind_ext_s(session_, nullptr, nullptr);
}

LDAPResult::~LDAPResult() {
    releaseBer();
}

void LDAPResult::releaseBer() {
    // freebuf 0 frees only the walk state, because the buffer belongs to the message.
    if (ber_ != nullptr) ber_free(ber_, 0);
    ber_ = nullptr;
}

std::unique_ptr<LDAPResult> LDAPResult::firstEntry() {
    // Each call restarts at the first entry. The returned cursor points into the message, so it
    // must not outlive it.
    entry_ = ldap_first_entry(session_, message_);
    if (entry_ == nullptr) return nullptr;
    return std::make_unique<LDAPResult>(session_, entry_);
}

std::unique_ptr<LDAPResult> LDAPResult::nextEntry() {
    if (entry_ == nullptr) return nullptr;
    // Advances from the last entry handed out; once at the end, entry_ stays null and later calls
    // return null.
    entry_ = ldap_next_entry(session_, entry_);
    if (entry_ == nullptr) return nullptr;
    return std::make_unique<LDAPResult>(session_, entry_);
}

std::unique_ptr<LDAPAttribute> LDAPResult::firstAttribute() {
    // Releasing first lets a second call restart the walk.
    releaseBer();
    return makeAttribute(ldap_first_attribute(session_, message_, &ber_));
}

std::unique_ptr<LDAPAttribute> LDAPResult::nextAttribute() {
    // Without a walk started by firstAttribute there is nothing to continue.
    if (ber_ == nullptr) return nullptr;
    return makeAttribute(ldap_next_attribute(session_, message_, ber_));
}

std::unique_ptr<LDAPAttribute> LDAPResult::makeAttribute(char* name) {
    if (name == nullptr) return nullptr;
    auto attribute = std::make_unique<LDAPAttribute>(DualString(name));
    berval** values = ldap_get_values_len(session_, message_, name);
    // The name is freed only after the values have been read by it; the attribute keeps its own
    // copy.
    ldap_memfree(name);
    for (berval** value = values; value != nullptr && *value != nullptr; ++value)
        attribute->addValue(DualString(std::string((*value)->bv_val, (*value)->bv_len)));
    ldap_value_free_len(values);
    return attribute;
}

std::unique_ptr<LDAPEntry> LDAPResult::getEntry() {
    char* dn = ldap_get_dn(session_, message_);
    if (dn == nullptr) return nullptr;
    auto entry = std::make_unique<LDAPEntry>();
    entry->DN = dn;
    ldap_memfree(dn);
    for (auto attribute = firstAttribute(); attribute; attribute = nextAttribute())
        entry->attributes.push_back(std::move(attribute));
    // Ends the attribute walk now rather than in the destructor.
    releaseBer();
    return entry;
}

void LDAPResult::getAttributeValues(LDAPAttributeValues& values) {
    for (auto entry = firstEntry(); entry; entry = nextEntry()) {
        for (auto attribute = entry->firstAttribute(); attribute; attribute = entry->nextAttribute()) {
            for (auto& [key, value] : values) {
                // Each matching attribute of each entry overwrites the value, so the last match
                // wins, and index 0 is the last value the server listed.
                if (attribute->getName().compareNoCase(key) == 0) value = attribute->getValue(0);
            }
        }
    }
}

}  // namespace Utilities
