// Feeds arbitrary bytes to the datagram codec: deciphered as a datagram and
// checked, checked as a plaintext packet with every attribute read in place
// by the dispatch's walk and described as the packet dump does,
// and turned into attributes and address texts that must survive an encode,
// encipher, decipher and check.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "SSOCore/SSOPacket.h"

using Utilities::DualString;

namespace {

constexpr const char* kKey = "0123456789abcdef";

// The walk the packet dispatch and the dump use: every view must lie inside
// the packet and within its length field.
std::vector<SSOTlvView> Attributes(std::span<const std::uint8_t> packet) {
    std::vector<SSOTlvView> views = ReadSSOAttributes(packet);
    if (!views.empty()) {
        const std::size_t end = std::min<std::size_t>((packet[2] << 8) | packet[3], packet.size());
        for (const auto& view : views) {
            if (view.value.data() < packet.data() + kSSOHeaderSize + kSSOTlvHeadSize ||
                view.value.data() + view.value.size() > packet.data() + end)
                __builtin_trap();
        }
    }
    return views;
}

void ReadAll(std::span<const std::uint8_t> packet) {
    for (const auto& view : Attributes(packet)) {
        volatile std::uint32_t number = view.readU32();
        (void)number;
        const DualString ip = view.readIp();
        if (view.value.size() < 4 && !ip.empty()) __builtin_trap();
        if (view.readText().size() != view.value.size()) __builtin_trap();
        std::vector<DualString> agents;
        readRemoteAgentsTlv(view, agents);
        if (agents.size() != view.value.size() / 8) __builtin_trap();
        std::vector<std::uint32_t> codes;
        if (readServerTypesTlv(view, codes) != (view.value.size() >= 4)) __builtin_trap();
        FindSSOTlvInfo(view.type);
        if (DescribeSSOTlv(view).size() > 1023) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::uint16_t length = static_cast<std::uint16_t>(std::min<size_t>(size, 65535));

    // As a received datagram, under a fixed key and under a key text taken
    // from the input itself.
    const std::string keyText(reinterpret_cast<const char*>(data), std::min<size_t>(size, 18));
    for (const DualString& key : {DualString(kKey), DualString(keyText)}) {
        std::vector<std::uint8_t> packet;
        if (decryptSSOPacket(data, length, key, packet)) {
            if (packet.size() != length - kSSOIvSize) __builtin_trap();
            checkSSOPacket(packet, key);
            ReadAll(packet);
        }
    }

    // As a deciphered packet.
    checkSSOPacket(input, kKey);
    ReadAll(input);

    // Its attributes re-encoded must come back whole and verified.
    SSOResponseDataFactory factory;
    for (const auto& view : Attributes(input)) {
        auto tlv = SSOTlv::Make(view.type, view.value.size());
        if (!view.value.empty()) std::memcpy(tlv->value(), view.value.data(), view.value.size());
        factory.attributes.push_back(std::move(tlv));
    }
    // Its text as address lists, one entry per line.
    std::vector<DualString> texts;
    std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start <= text.size() && texts.size() < 64;) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        texts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto agents = makeRemoteAgentsTlv(texts);
    std::vector<DualString> readBack;
    readRemoteAgentsTlv(agents->view(), readBack);
    if (readBack.size() != texts.size()) __builtin_trap();
    factory.attributes.push_back(std::move(agents));
    factory.attributes.push_back(makeIpListTlv(texts));
    factory.attributes.push_back(makeUserIpTlv(texts.front()));
    factory.attributes.push_back(makeStringTlv(SSOTlvType::kUserName, text));

    const auto packet = factory.encode(5, kKey, 0);
    if (!packet) return 0;
    std::vector<std::uint8_t> datagram;
    if (!encryptSSOPacket(*packet, kKey, datagram)) __builtin_trap();
    std::vector<std::uint8_t> deciphered;
    if (!decryptSSOPacket(datagram.data(), static_cast<std::uint16_t>(datagram.size()), kKey, deciphered))
        __builtin_trap();
    if (deciphered.size() < packet->size() || !std::equal(packet->begin(), packet->end(), deciphered.begin()))
        __builtin_trap();
    if (!checkSSOPacket(deciphered, kKey)) __builtin_trap();
    return 0;
}
