#pragma once

// An appliance on loopback: its UDP socket and the datagrams it sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "SSOCore/SSOPacket.h"

namespace SystemTest {

inline constexpr const char* kApplianceKey = "00112233AABBCCDD";

// The id in the header of a deciphered packet.
inline std::uint32_t PacketId(const std::vector<std::uint8_t>& packet) {
    if (packet.size() < 8) return 0;
    return (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) | (std::uint32_t{packet[6]} << 8) |
           packet[7];
}

// A UDP socket on loopback playing an appliance: bound to the address and
// a free port.
class ApplianceSocket {
public:
    explicit ApplianceSocket(const char* ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &address.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~ApplianceSocket() { ::close(fd_); }

    void send(const std::vector<std::uint8_t>& datagram, std::uint16_t to) const {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(to);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    // The deciphered, checked response with that id, skipping anything else
    // the agent sends; empty when none comes within the time.
    std::vector<std::uint8_t> response(std::uint32_t id, const char* key, std::chrono::milliseconds limit) const {
        return packet(kSSOResponse, id, key, limit);
    }
    // The same for a packet of that kind, with any id when the id is 0.
    std::vector<std::uint8_t> packet(std::uint8_t kind, std::uint32_t id, const char* key,
                                     std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd ready{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            std::vector<std::uint8_t> buffer(65536);
            const ssize_t count = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (count <= 0) continue;
            std::vector<std::uint8_t> packet;
            if (!decryptSSOPacket(buffer.data(), static_cast<std::uint16_t>(count), key, packet) ||
                !checkSSOPacket(packet, key))
                continue;
            if (packet[1] == kind && (id == 0 || PacketId(packet) == id)) return packet;
        }
        return {};
    }

    // Acknowledges a notification of the agent, as an appliance does, so that
    // it is not sent again.
    void acknowledge(const std::vector<std::uint8_t>& notification, std::uint16_t to,
                     const char* key = kApplianceKey) const {
        SSODataFactory factory(kSSOResponse);
        std::vector<std::uint8_t> datagram;
        EXPECT_TRUE(encryptSSOPacket(*factory.encode(notification.at(0), key, PacketId(notification)), key,
                                     datagram));
        send(datagram, to);
    }

    std::uint16_t port = 0;

private:
    int fd_;
};

inline std::vector<std::uint8_t> Datagram(std::uint8_t version, std::uint32_t id, std::uint32_t requested,
                                   const std::vector<std::uint16_t>& types, const char* key = kApplianceKey) {
    SSODataFactory factory(kSSORequest);
    for (const std::uint16_t type : types) {
        auto tlv = SSOTlv::Make(type, type == SSOTlvType::kProtocolVersion ? 4 : 0);
        if (type == SSOTlvType::kProtocolVersion) tlv->value()[3] = static_cast<std::uint8_t>(requested);
        factory.attributes.push_back(std::move(tlv));
    }
    std::vector<std::uint8_t> datagram;
    EXPECT_TRUE(encryptSSOPacket(*factory.encode(version, key, id), key, datagram));
    return datagram;
}

// A user query for the address that the agent answers from its table alone.
// Requests name the table's own mechanism codes (4: logs, 128: eDirectory),
// not the capability bits of answers.
inline std::vector<std::uint8_t> TableQuery(std::uint32_t id, const char* ip, std::uint32_t mechanisms) {
    SSODataFactory factory(kSSORequest);
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, ""));
    factory.attributes.push_back(makeUserIpTlv(ip));
    auto requested = SSOTlv::Make(SSOTlvType::kIdentifyMechanisms, 4);
    for (int i = 0; i < 4; ++i) requested->value()[i] = static_cast<std::uint8_t>(mechanisms >> (24 - 8 * i));
    factory.attributes.push_back(std::move(requested));
    std::vector<std::uint8_t> datagram;
    EXPECT_TRUE(encryptSSOPacket(*factory.encode(5, kApplianceKey, id), kApplianceKey, datagram));
    return datagram;
}

inline std::string Text(const SSOTlvView& attribute) {
    return std::string(attribute.value.begin(), attribute.value.end());
}

}  // namespace SystemTest
