#pragma once

// Our own description of a classic event-log record as the log read returns
// it: a little-endian fixed part of 56 bytes, then the UTF-16LE source and
// computer names, the insertion strings (each NUL-terminated, one after the
// other, at StringOffset), the SID and data blocks, and the record's Length
// again as the last 4 bytes. Records follow one another on 4-byte boundaries.
// Shared by the record walker and the classic-log stand-in.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Utilities/Unicode.h"

namespace EventLogRecordLayout {

inline constexpr std::size_t kFixedSize = 56;
inline constexpr std::size_t kAlignment = 4;

// Byte offsets of the fixed part's fields.
inline constexpr std::size_t kLength = 0;
inline constexpr std::size_t kReserved = 4;  // "LfLe"
inline constexpr std::size_t kRecordNumber = 8;
inline constexpr std::size_t kTimeGenerated = 12;
inline constexpr std::size_t kTimeWritten = 16;
inline constexpr std::size_t kEventId = 20;
inline constexpr std::size_t kEventType = 24;      // u16
inline constexpr std::size_t kNumStrings = 26;     // u16
inline constexpr std::size_t kEventCategory = 28;  // u16
inline constexpr std::size_t kReservedFlags = 30;  // u16
inline constexpr std::size_t kClosingRecordNumber = 32;
inline constexpr std::size_t kStringOffset = 36;
inline constexpr std::size_t kUserSidLength = 40;
inline constexpr std::size_t kUserSidOffset = 44;
inline constexpr std::size_t kDataLength = 48;
inline constexpr std::size_t kDataOffset = 52;
inline constexpr std::size_t kSourceName = kFixedSize;

inline constexpr std::uint32_t kSignature = 0x654c664c;  // "LfLe"

// Buffers carry no alignment guarantee, so fields are copied out byte-wise.
inline std::uint32_t ReadU32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}
inline std::uint16_t ReadU16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
inline void WriteU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void WriteU16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void AppendUtf16(std::vector<std::uint8_t>& out, const std::string& text) {
    std::u16string wide = Utilities::Unicode::Utf8ToUtf16(text.c_str(), static_cast<int>(text.size()));
    wide.push_back(u'\0');
    for (char16_t c : wide) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

// One whole record, padded to 4 bytes, its Length at both ends.
inline std::vector<std::uint8_t> BuildRecord(std::uint32_t recordNumber, std::uint32_t timeWritten,
                                             std::uint32_t eventId, const std::string& source,
                                             const std::string& computer, const std::vector<std::string>& strings) {
    std::vector<std::uint8_t> out(kFixedSize, 0);
    AppendUtf16(out, source);
    AppendUtf16(out, computer);
    while (out.size() % kAlignment) out.push_back(0);
    const std::size_t stringOffset = out.size();
    for (const std::string& s : strings) AppendUtf16(out, s);
    while (out.size() % kAlignment) out.push_back(0);
    const auto length = static_cast<std::uint32_t>(out.size() + 4);
    out.resize(length);
    WriteU32(&out[kLength], length);
    WriteU32(&out[kReserved], kSignature);
    WriteU32(&out[kRecordNumber], recordNumber);
    WriteU32(&out[kTimeGenerated], timeWritten);
    WriteU32(&out[kTimeWritten], timeWritten);
    WriteU32(&out[kEventId], eventId);
    WriteU16(&out[kNumStrings], static_cast<std::uint16_t>(strings.size()));
    WriteU32(&out[kStringOffset], static_cast<std::uint32_t>(stringOffset));
    WriteU32(&out[kUserSidOffset], static_cast<std::uint32_t>(stringOffset));
    WriteU32(&out[kDataOffset], length - 4);
    WriteU32(&out[length - 4], length);
    return out;
}

}  // namespace EventLogRecordLayout
