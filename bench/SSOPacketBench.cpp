// Cost of one answer to a user query on each side of the wire: building,
// signing and enciphering it, and deciphering and checking it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "SSOCore/SSOPacket.h"

namespace {

constexpr const char* kKey = "0123456789abcdef";

// A found user as the agent reports it: address, name, session, mechanism,
// login time and the domain controller that saw the logon.
std::vector<std::uint8_t> EncodeAnswer() {
    SSOResponseDataFactory factory;
    factory.attributes.push_back(makeUserIpTlv("10.20.30.40"));
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, "EXAMPLE\\jsmith"));
    factory.attributes.push_back(makeLoginSessionIdTlv(4711));
    factory.attributes.push_back(makeIdentifyMechanismsTlv(4));
    factory.attributes.push_back(makeLoginTimeTlv(1700000000));
    factory.attributes.push_back(makeIpListTlv({"10.20.0.2"}));
    return *factory.encode(5, kKey, 1234);
}

void BM_EncodeAndEncipher(benchmark::State& state) {
    std::vector<std::uint8_t> datagram;
    for (auto _ : state) {
        const auto packet = EncodeAnswer();
        encryptSSOPacket(packet, kKey, datagram);
        benchmark::DoNotOptimize(datagram.data());
    }
}
BENCHMARK(BM_EncodeAndEncipher);

void BM_DecipherAndCheck(benchmark::State& state) {
    std::vector<std::uint8_t> datagram;
    encryptSSOPacket(EncodeAnswer(), kKey, datagram);
    std::vector<std::uint8_t> packet;
    for (auto _ : state) {
        decryptSSOPacket(datagram.data(), static_cast<std::uint16_t>(datagram.size()), kKey, packet);
        benchmark::DoNotOptimize(checkSSOPacket(packet, kKey));
    }
}
BENCHMARK(BM_DecipherAndCheck);

}  // namespace

BENCHMARK_MAIN();
