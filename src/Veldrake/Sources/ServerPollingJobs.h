#pragma once

// Sources polled rather than read from event logs: the session table of a
// domain controller and the Person objects of an eDirectory server. Each poll
// is one blocking job that leaves its successor on the delay list, handing it
// what it found so that the successor can tell which addresses went away.

#include <cstdint>
#include <map>
#include <memory>

#include "Plugin/PluginJob.h"
#include "Utilities/DualString.h"
#include "Utilities/LDAPConnection.h"

class ServerPollingJob : public PluginBlockingJob {
public:
    // Address text -> user name, in address-text order.
    using Snapshot = std::map<Utilities::DualString, Utilities::DualString>;

    static constexpr std::uint32_t kSessionTableMechanism = 64;
    static constexpr std::uint32_t kEDirectoryMechanism = 128;

    ServerPollingJob(Plugin* plugin, std::uint32_t id, const Utilities::DualString& name, std::uint32_t delay,
                     const Utilities::DualString& serverIp, std::uint32_t mechanism);
    ~ServerPollingJob() override;

    // Records the user found at the address: a refresh of the table entry,
    // or a login (replacing another user's) announced to the appliances. An
    // address keeps the first user a poll finds there; later ones are passed
    // over.
    bool login(const Utilities::DualString& ip, const Utilities::DualString& user);
    // Logs out every address of the previous poll that this poll did not
    // find, where the entry is still the one this poller put there.
    bool logout();

    std::unique_ptr<Snapshot> currentSnapshot;
    // None in the first job of a chain until takeSnapshotFromTable.
    std::unique_ptr<Snapshot> previousSnapshot;
    Utilities::DualString serverIp;
    std::uint32_t mechanism;

protected:
    // Without a predecessor's snapshot, what this server put in the table
    // (restored from users.xml, or left by an earlier chain) stands in for
    // it, so an address gone meanwhile is logged out as in any later poll.
    void takeSnapshotFromTable();
    // Hands this job's snapshot to its successor and queues it after delay;
    // a poll that failed (polled false) hands on the one it was given.
    void queueSuccessor(ServerPollingJob* successor, bool polled = true);
    // The description in the fixed-size field of the log line.
    Utilities::DualString shortDescription(const char* format) const;
};

// Polls a domain controller's session table every SessionTablePollingInterval
// while the controller is configured, enabled and has session polling on,
// and while its chain is the one the configuration-changed job registered
// for the controller (one chain per controller).
class SessionTablePollingJob : public ServerPollingJob {
public:
    // chain: the id of the chain's first job; 0 for a job not registered.
    SessionTablePollingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                           const Utilities::DualString& dcIp, std::uint32_t chain = 0);
    ~SessionTablePollingJob() override;

    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;

    Utilities::DualString dcIp;
    std::uint32_t chain;
};

// Polls an eDirectory server every PollingInterval while it is configured
// and enabled.
class eDirectoryPollingJob : public ServerPollingJob {
public:
    // Bounds of one poll on the server: connecting, and each LDAP operation;
    // the same as every LDAP connection of the agent.
    static constexpr std::uint32_t kConnectSeconds = Utilities::LDAPConnection::kConnectSeconds;
    static constexpr std::uint32_t kOperationSeconds = Utilities::LDAPConnection::kOperationSeconds;

    eDirectoryPollingJob(Plugin* plugin, std::uint32_t id, std::uint32_t delay,
                         const Utilities::DualString& eDirIp);
    ~eDirectoryPollingJob() override;

    bool runImplAfter(bool result) override;
    Utilities::DualString description() override;
    bool doWork() override;

    Utilities::DualString eDirIp;
};
