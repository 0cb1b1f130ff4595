// ApplianceQuery <agent ip> <agent port> <shared key> <user ip> [<own ip>]:
// asks the agent, as an appliance configured with <own ip> (default
// 127.0.0.1) and that key, who is logged on at <user ip>, and prints the
// user name from its table (an empty line when it names nobody within 10 s:
// a starting agent may not have read its sources yet).
// Exit 1 when no answer came at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SSOCore/SSOPacket.h"

namespace {

bool ToAddress(const char* ip, std::uint16_t port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    return ::inet_pton(AF_INET, ip, &address.sin_addr) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: ApplianceQuery <agent ip> <agent port> <shared key> <user ip> [<own ip>]\n");
        return 2;
    }
    const std::string key = argv[3];
    sockaddr_in agent{}, own{};
    if (!ToAddress(argv[1], static_cast<std::uint16_t>(std::atoi(argv[2])), agent) ||
        !ToAddress(argc == 6 ? argv[5] : "127.0.0.1", 0, own)) {
        std::fprintf(stderr, "ApplianceQuery: not an IPv4 address\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        std::perror("ApplianceQuery: bind");
        return 2;
    }
    // A query answered from the table (mechanism 4), never by asking the
    // workstation.
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    factory.attributes.push_back(makeUserIpTlv(argv[4]));
    auto mechanisms = SSOTlv::Make(SSOTlvType::kIdentifyMechanisms, 4);
    mechanisms->value()[3] = 4;
    factory.attributes.push_back(std::move(mechanisms));
    const std::uint32_t id = 4242;
    const auto packet = factory.encode(5, key, id);
    // The protocol version first, as an appliance starts: until it is agreed
    // a new appliance is answered at its configured port, not at this socket.
    SSODataFactory version(kSSORequest);
    auto requested = SSOTlv::Make(SSOTlvType::kProtocolVersion, 4);
    requested->value()[3] = 5;
    version.attributes.push_back(std::move(requested));
    const auto versionPacket = version.encode(5, key, id - 1);
    std::vector<std::uint8_t> datagram, versionDatagram;
    if (!packet || !versionPacket || !encryptSSOPacket(*packet, key, datagram) ||
        !encryptSSOPacket(*versionPacket, key, versionDatagram)) {
        std::fprintf(stderr, "ApplianceQuery: the shared key is not up to 16 hexadecimal digits\n");
        return 2;
    }
    // Sent again every second: a datagram may come before the agent listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto* each : {&versionDatagram, &datagram})
            ::sendto(fd, each->data(), each->size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof agent);
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) != 1) continue;
        std::vector<std::uint8_t> buffer(65536), reply;
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0 || !decryptSSOPacket(buffer.data(), static_cast<std::uint16_t>(count), key, reply) ||
            !checkSSOPacket(reply, key) || reply[1] != kSSOResponse ||
            ((std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) | (std::uint32_t{reply[6]} << 8) |
             reply[7]) != id)
            continue;
        for (const SSOTlvView& attribute : ReadSSOAttributes(reply)) {
            if (attribute.type != SSOTlvType::kUserName || attribute.value.empty()) continue;
            std::printf("%s\n", std::string(attribute.value.begin(), attribute.value.end()).c_str());
            ::close(fd);
            return 0;
        }
        // An answer without a name: nobody there yet (a start may still be
        // reading static.csv); asked again until the time is up.
        answered = true;
        ::usleep(200000);
    }
    ::close(fd);
    if (answered) {
        std::printf("\n");
        return 0;
    }
    std::fprintf(stderr, "ApplianceQuery: no answer from %s:%s\n", argv[1], argv[2]);
    return 1;
}
