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

}  // namespace EventLogRecordLayout
