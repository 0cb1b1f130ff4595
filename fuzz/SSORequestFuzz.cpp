// Feeds arbitrary bytes to the packet handlers past the check value: the
// target builds each datagram itself from the input (byte 0 the version, byte
// 1 the packet kind, bytes 2-5 the id, then type-length-value attributes as
// far as they go), signs and enciphers it under the key of a configured
// appliance and hands it to the dispatch, as the handling job does. A host
// that runs the user-query jobs at once (every workstation is unreachable)
// and drops every other job keeps the pending queries from piling up; the
// replies are dropped after each input, the user table is emptied.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Plugin/PluginHostInterface.h"
#include "Plugin/PluginJob.h"
#include "SSOCore/SSOPacket.h"
#include "Veldrake/Appliance/SSOPacketHandlers.h"
#include "Veldrake/Appliance/SSOPacketJobs.h"
#include "Veldrake/Appliance/UserQueryRequestJob.h"
#include "Veldrake/Config/VeldrakeConfig.h"
#include "Veldrake/Table/UserLookupTable.h"
#include "Veldrake/VeldrakePlugin.h"

namespace {

constexpr const char* kKey = "0123456789ABCDEF";
constexpr const char* kAppliance = "127.0.0.5";

class ImmediateHost : public PluginHostInterface {
public:
    bool setLogLevel(const Utilities::DualString&) override { return true; }
    Utilities::Log* getLog() override { return nullptr; }
    Utilities::DualString getVersion() override { return "1.0.0"; }
    Utilities::DualString getOption(const Utilities::DualString&) override { return {}; }
    void* getPluginInterface(const Utilities::DualString&) override { return nullptr; }
    std::uint32_t nextJobId() override { return ++lastId_; }
    void setMaxBlockingThreads(std::uint32_t) override {}
    bool addJob(PluginJob* job) override { return drop(job); }
    bool addBlockingJob(PluginJob* job) override {
        if (dynamic_cast<UserQueryRequestJob*>(job) != nullptr) job->run();
        return drop(job);
    }
    bool addDelayJob(PluginJob* job) override { return drop(job); }
    bool addIOJob(PluginJob* job) override { return drop(job); }
    bool removeIOJob(std::uint32_t) override { return false; }

private:
    static bool drop(PluginJob* job) {
        if (job != nullptr) job->dispose();
        return true;
    }
    std::uint32_t lastId_ = 0;
};

ImmediateHost gHost;
VeldrakePlugin* gFuzzPlugin = nullptr;

std::uint32_t ReadU16(const std::uint8_t* at) {
    return std::uint32_t(at[0]) << 8 | at[1];
}

std::string gFixtures;

void RemoveFixtures() {
    std::error_code ignored;
    std::filesystem::remove_all(gFixtures, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // An empty fixture folder: every workstation is unreachable at once, with
    // no packet sent; only a loopback address is connected for real.
    std::string pattern = (std::filesystem::temp_directory_path() / "ssorequestfuzz.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    gFixtures = pattern;
    atexit(RemoveFixtures);
    setenv("QUILLMARK_FIXTURES", gFixtures.c_str(), 1);
    gFuzzPlugin = new VeldrakePlugin(nullptr, "Veldrake.so", &gHost);
    gPlugin = gFuzzPlugin;
    ApplianceInfo appliance;
    appliance.Ip = kAppliance;
    appliance.Port = 2258;
    appliance.SharedKey = kKey;
    appliance.ProtocolVersion = 5;
    gVeldrakeConfig.addAppliance(appliance);
    Utilities::SyncLock lock(gVeldrakeConfig);
    gVeldrakeConfig.NetAPIRetry = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 6) return 0;
    SSODataFactory factory(data[1]);
    const std::uint32_t id = std::uint32_t(data[2]) << 24 | std::uint32_t(data[3]) << 16 |
                             std::uint32_t(data[4]) << 8 | data[5];
    for (std::size_t at = 6; at + 4 <= size;) {
        const std::uint32_t type = ReadU16(data + at);
        const std::size_t length = std::min<std::size_t>(ReadU16(data + at + 2), size - at - 4);
        auto attribute = SSOTlv::Make(static_cast<std::uint16_t>(type), length);
        if (!attribute) break;
        std::copy(data + at + 4, data + at + 4 + length, attribute->value());
        factory.attributes.push_back(std::move(attribute));
        at += 4 + length;
    }
    const auto packet = factory.encode(data[0], kKey, id);
    std::vector<std::uint8_t> datagram;
    if (!packet || !encryptSSOPacket(*packet, kKey, datagram) || datagram.size() > 0xFFFF) return 0;

    SSOPacketRecord record;
    Utilities::Socket::IpToSocketAddress(kAppliance, 40000, record.peer);
    record.length = static_cast<std::uint16_t>(datagram.size());
    record.data = std::make_unique<std::uint8_t[]>(datagram.size());
    std::copy(datagram.begin(), datagram.end(), record.data.get());
    std::deque<std::unique_ptr<SSOPacketRecord>> outbound;
    handleSSOPacket(record, outbound);

    std::unique_ptr<SSOPacketRecord> sent;
    while (gOutboundPacketQueue.pop(sent)) {
    }
    if (gUserQueryRequestList.size() != 0) __builtin_trap();
    UserLookupTable& table = UserLookupTable::getInstance();
    std::deque<UserInfo> users;
    table.getAllUsers(users);
    for (const UserInfo& user : users) {
        UserInfo removed;
        table.extractUser(user.Ip, removed, false);
    }
    return 0;
}
