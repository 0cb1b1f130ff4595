#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/DualString.h"

// The LDAP C interface's handle types, declared here so that users of this
// header need not include the client library's headers.
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct berelement BerElement;

namespace Utilities {

// One open, bound LDAP session. Callers issue their searches on getSession();
// destroying the holder unbinds the session, which closes it, so callers
// never unbind it themselves.
class LDAPConnection {
public:
    static constexpr std::int32_t kFlagSsl = 1;
    // Bind as the process's own account (SASL GSSAPI) instead of a simple bind.
    static constexpr std::int32_t kFlagOwnAccount = 2;

    // The limits of every LDAP connection of the agent: a directory that
    // takes the connection and never answers holds a thread no longer.
    static constexpr std::uint32_t kConnectSeconds = 10;
    static constexpr std::uint32_t kOperationSeconds = 60;

    // A session bound as asked, or null with the library's message in error.
    // The password is never logged. Non-zero limits bound the wait for the
    // server: connectSeconds the connection (TLS included), operationSeconds
    // each synchronous operation on the session (the bind and later calls).
    static std::unique_ptr<LDAPConnection> Connect(const DualString& host, std::uint32_t port,
                                                   const DualString& userDn, const DualString& password,
                                                   std::int32_t flags, DualString& error,
                                                   std::uint32_t connectSeconds = kConnectSeconds,
                                                   std::uint32_t operationSeconds = kOperationSeconds);

    explicit LDAPConnection(LDAP* session) : session_(session) {}
    ~LDAPConnection();
    LDAPConnection(const LDAPConnection&) = delete;
    LDAPConnection& operator=(const LDAPConnection&) = delete;

    LDAP* getSession() const { return session_; }

    enum class Scope { Base, Subtree };
    struct MessageFree {
        void operator()(LDAPMessage* message) const;
    };
    using SearchResult = std::unique_ptr<LDAPMessage, MessageFree>;
    // A synchronous search for the attributes, without size limit; its wait
    // is bounded only by the operation limit given to Connect.
    // True on success and when the server's size limit cut the answer short;
    // otherwise false with the library's text for the code in error.
    bool search(const DualString& base, Scope scope, const DualString& filter,
                const std::vector<std::string>& attributes, SearchResult& result, DualString& error) const;

private:
    LDAP* session_;
};

class LDAPAttribute {
public:
    explicit LDAPAttribute(const DualString& name) : name_(name) {}

    DualString getName() const { return name_; }
    // The value at index, or an empty text past the end. Index 0 is the last
    // value of the server's list.
    DualString getValue(size_t index) const { return index < values_.size() ? values_[index] : DualString(); }
    size_t getValueCount() const { return values_.size(); }
    // Values arrive in the server's order and are kept in reverse.
    void addValue(DualString value) { values_.push_front(std::move(value)); }

private:
    DualString name_;
    std::deque<DualString> values_;
};

class LDAPEntry {
public:
    virtual ~LDAPEntry() = default;

    DualString DN;
    // Every attribute, in the server's order.
    std::deque<std::unique_ptr<LDAPAttribute>> attributes;
};

// Keys of getAttributeValues; attribute names match them ignoring ASCII case.
using LDAPAttributeValues = std::map<DualString, DualString>;

// A cursor over a message of a session: a search result made by the caller
// (who releases it with ldap_msgfree after the walk), or one entry of it as
// made by firstEntry/nextEntry. Neither the session nor the message is owned.
class LDAPResult {
public:
    LDAPResult(LDAP* session, LDAPMessage* message) : session_(session), message_(message) {}
    ~LDAPResult();
    LDAPResult(const LDAPResult&) = delete;
    LDAPResult& operator=(const LDAPResult&) = delete;

    // On a search result: the first / next entry, or null at the end.
    std::unique_ptr<LDAPResult> firstEntry();
    std::unique_ptr<LDAPResult> nextEntry();
    // On an entry: the first / next attribute with all its values, or null
    // at the end or on a library failure.
    std::unique_ptr<LDAPAttribute> firstAttribute();
    std::unique_ptr<LDAPAttribute> nextAttribute();
    // On an entry: its DN and every attribute; null when the DN cannot be read.
    std::unique_ptr<LDAPEntry> getEntry();
    // On a search result: for every entry and attribute whose name equals a
    // key (ASCII case ignored), sets that key's value to the attribute's
    // value at index 0. Keys that match nothing keep their values.
    void getAttributeValues(LDAPAttributeValues& values);

private:
    std::unique_ptr<LDAPAttribute> makeAttribute(char* name);
    void releaseBer();

    LDAP* session_;
    LDAPMessage* message_;
    LDAPMessage* entry_ = nullptr;  // search result: the current entry
    BerElement* ber_ = nullptr;     // entry: the attribute walk
};

}  // namespace Utilities
