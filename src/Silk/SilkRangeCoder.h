#pragma once

// The SILK range coder: a 32-bit arithmetic coder driven by 16-bit cumulative distribution
// tables (CDFs: 0 first, 65535 last). One state codes one packet's byte string, up to
// 1024 bytes. Errors are sticky: after the first one every operation does nothing and a
// decoded symbol reads as 0, so a caller checks `error` once per frame.

#include <cstdint>

namespace Silk
{
    inline constexpr int MaxPayloadBytes = 1024;

    enum RangeCoderError : std::int32_t
    {
        RangeCoderWriteBeyondBuffer = -1,
        RangeCoderCdfOutOfRange = -2,
        RangeCoderNormalizationFailed = -3,
        RangeCoderZeroIntervalWidth = -4,
        RangeCoderDecoderCheckFailed = -5,
        RangeCoderReadBeyondBuffer = -6,
        RangeCoderIllegalSamplingRate = -7,
        RangeCoderDecPayloadTooLong = -8,
    };

    struct RangeCoder
    {
        std::int32_t bufferLength = 0;
        std::int32_t bufferIx = 0;
        std::uint32_t base_Q32 = 0;
        std::uint32_t range_Q16 = 0;
        std::int32_t error = 0;
        std::uint8_t buffer[MaxPayloadBytes] = {};
    };

    void RangeEncInit(RangeCoder& rc);
    void RangeEncode(RangeCoder& rc, int symbol, const std::uint16_t* cdf);
    void RangeEncodeMulti(RangeCoder& rc, const int* symbols, const std::uint16_t* const* cdfs, int count);
    // Flushes the pending bits. The packet's length is the one RangeCoderGetLength gives
    // before the wrap-up (after it the index has moved on): prefer RangeEncFinish.
    void RangeEncWrapUp(RangeCoder& rc);
    // Wraps up and returns the packet's byte count: its bytes are buffer[0 .. count).
    int RangeEncFinish(RangeCoder& rc);

    // Sets error -8 (and nothing else) for a payload over 1024 bytes; bytes past a short
    // payload read as zero.
    void RangeDecInit(RangeCoder& rc, const std::uint8_t* data, std::int32_t nBytes);
    int RangeDecode(RangeCoder& rc, const std::uint16_t* cdf, int startIx);
    void RangeDecodeMulti(RangeCoder& rc, int* symbols, const std::uint16_t* const* cdfs, const std::int32_t* startIxs,
        int count);
    // Run when a frame used the whole payload: the stream must fit and end in one-bits.
    void RangeDecCheckAfterDecoding(RangeCoder& rc);

    // Length of the coded stream so far: returns bits, writes bytes.
    int RangeCoderGetLength(const RangeCoder& rc, int& nBytes);
}
