#pragma once

#include <map>
#include <memory>

#include "Utilities/DualString.h"

class VeldrakeConfig;

// Questions to remote Windows hosts over the network management API. Each
// object serves one target and is run by one job. The user name and password
// are kept but never used: the calls run as the agent's service. The
// configuration supplies the excluded and service user names.

class NetAPIUserQueryImpl {
public:
    NetAPIUserQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                        const Utilities::DualString& target, VeldrakeConfig& config);
    // Who is logged on: "DOMAIN\user", or "Local:PC7\user" for a local logon.
    // Each run starts afresh, so a retry never sees an earlier run's result.
    bool execute(int& errorCode, Utilities::DualString& errorText);
    Utilities::DualString getUserName() const { return result_; }

private:
    Utilities::DualString user_;
    Utilities::DualString password_;
    Utilities::DualString target_;
    Utilities::DualString result_;
    VeldrakeConfig& config_;
};

class NetAPIWorkstationQueryImpl {
public:
    NetAPIWorkstationQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                               const Utilities::DualString& target);
    bool execute(int& errorCode, Utilities::DualString& errorText);
    Utilities::DualString getDomainName() const { return domain_; }
    Utilities::DualString getComputerName() const { return computerName_; }

private:
    Utilities::DualString user_;
    Utilities::DualString password_;
    Utilities::DualString target_;
    Utilities::DualString domain_;
    Utilities::DualString computerName_;
};

class NetAPISessionQueryImpl {
public:
    using SessionMap = std::map<Utilities::DualString, Utilities::DualString>;

    NetAPISessionQueryImpl(const Utilities::DualString& user, const Utilities::DualString& password,
                           const Utilities::DualString& target, VeldrakeConfig& config);
    // Client address -> user name of the server's sessions. Sessions read
    // before a failing page stay in the map.
    bool execute(int& errorCode, Utilities::DualString& errorText);
    const SessionMap& getSessions() const { return sessions_; }

private:
    Utilities::DualString user_;
    Utilities::DualString password_;
    Utilities::DualString target_;
    SessionMap sessions_;
    VeldrakeConfig& config_;
};

// Handles owning one query object each.
class NetAPIUserQuery {
public:
    NetAPIUserQuery(const Utilities::DualString& user, const Utilities::DualString& password,
                    const Utilities::DualString& target, VeldrakeConfig& config)
        : impl_(std::make_unique<NetAPIUserQueryImpl>(user, password, target, config)) {}
    bool execute(int& errorCode, Utilities::DualString& errorText) {
        return impl_->execute(errorCode, errorText);
    }
    Utilities::DualString getUserName() const { return impl_->getUserName(); }

private:
    std::unique_ptr<NetAPIUserQueryImpl> impl_;
};

class NetAPIWorkstationQuery {
public:
    NetAPIWorkstationQuery(const Utilities::DualString& user, const Utilities::DualString& password,
                           const Utilities::DualString& target)
        : impl_(std::make_unique<NetAPIWorkstationQueryImpl>(user, password, target)) {}
    bool execute(int& errorCode, Utilities::DualString& errorText) {
        return impl_->execute(errorCode, errorText);
    }
    Utilities::DualString getDomainName() const { return impl_->getDomainName(); }
    Utilities::DualString getComputerName() const { return impl_->getComputerName(); }

private:
    std::unique_ptr<NetAPIWorkstationQueryImpl> impl_;
};

class NetAPISessionQuery {
public:
    NetAPISessionQuery(const Utilities::DualString& user, const Utilities::DualString& password,
                       const Utilities::DualString& target, VeldrakeConfig& config)
        : impl_(std::make_unique<NetAPISessionQueryImpl>(user, password, target, config)) {}
    bool execute(int& errorCode, Utilities::DualString& errorText) {
        return impl_->execute(errorCode, errorText);
    }
    const NetAPISessionQueryImpl::SessionMap& getSessions() const { return impl_->getSessions(); }

private:
    std::unique_ptr<NetAPISessionQueryImpl> impl_;
};
