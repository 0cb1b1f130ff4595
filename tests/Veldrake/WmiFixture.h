#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../Utilities/CapturedLog.h"
#include "../support/FakeHost.h"
#include "../support/HangGuard.h"
#include "ConfigFixture.h"
#include "SSOCore/AgentLog.h"
#include "Utilities/JsonValue.h"
#include "Veldrake/Remote/Posix/WMIQueryImpl.h"

inline constexpr const char* kWmiHost = "10.1.2.3";

// Waits for the condition until the hang guard runs out.
inline bool Eventually(const std::function<bool()>& condition) {
    return TestSupport::WaitForEvent(condition);
}

// A fixture folder with the journal on, COM as a fresh process has it, and
// the agent log captured.
class WmiTest : public ConfigTest {
protected:
    WmiTest() : previousAgentLog_(gAgentLog.exchange(agentLog_.channel())) {
        Wbem::ResetProcessState();
        WMIQueryImpl::resetCOMState();
        fixtures_.enableJournal();
    }
    ~WmiTest() override { gAgentLog.store(previousAgentLog_); }

    // Writes the host file of kWmiHost as the builder makes it.
    void writeHost(const std::function<void(FakeHost&)>& build) {
        FakeHost host(kWmiHost);
        build(host);
        host.writeTo(fixtures_);
    }

    // The identity member of the journaled blankets of one proxy kind.
    std::vector<std::string> blankets(const std::string& proxy) {
        std::vector<std::string> out;
        for (Utilities::JsonValue& record : fixtures_.journal("CoSetProxyBlanket")) {
            if (std::string(record["proxy"].asCString()) != proxy) continue;
            Utilities::JsonValue& identity = record["identity"];
            out.push_back(identity.kind() == Utilities::JsonValue::kNull
                              ? "none"
                              : std::string(identity["domain"].asCString()) + "|" +
                                    identity["user"].asCString());
        }
        return out;
    }

    FixtureFolder fixtures_;
    CapturedLog agentLog_{false};
    VeldrakeConfig config_;

private:
    Utilities::Log* previousAgentLog_;
};

// Runs a query and keeps its outputs.
struct Outcome {
    bool ok = false;
    int code = -7;
    std::string text;
};

inline Outcome RunQuery(WMIQueryImpl& query) {
    Outcome outcome;
    Utilities::DualString text;
    outcome.ok = query.execute(outcome.code, text);
    outcome.text = text.str();
    return outcome;
}
