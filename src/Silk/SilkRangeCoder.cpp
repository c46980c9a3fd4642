/*
 * Narrows an interval, kept as a base and a width, to the slice of each coded symbol, and moves
 * bytes out or in as the width shrinks. Encoding runs from RangeEncInit through RangeEncode to
 * RangeEncFinish, decoding from RangeDecInit through RangeDecode to RangeDecCheckAfterDecoding.
 * The decoder repeats the encoder's multiplications and shifts, so both need the same tables in
 * the same order. In the encoder bufferIx counts the bytes written, in the decoder the bytes taken
 * after the first four, which lets both share RangeCoderGetLength.
 */
#include "Silk/SilkRangeCoder.h"

#include "Silk/SilkFixedPoint.h"

#include <algorithm>
#include <cstring>

namespace Silk
{
    namespace
    {
        // Adds the carry out of `base` into the bytes already written.
        void PropagateCarry(RangeCoder& rc, int idx)
        {
            // A byte that wraps to 0 passes the carry on, any other result absorbs it: 0x12 0xFF
            // becomes 0x13 0x00.
            while (idx > 0)
            {
                --idx;
                if (++rc.buffer[idx] != 0)
                    break;
            }
        }

        // RangeEncode passes its local copy of the base, so a full buffer leaves the base and
        // range in the state as they were.
        bool WriteByte(RangeCoder& rc, std::uint32_t& base_Q32)
        {
            if (rc.bufferIx >= rc.bufferLength)
            {
                rc.error = RangeCoderWriteBeyondBuffer;
                return false;
            }
            rc.buffer[rc.bufferIx++] = static_cast<std::uint8_t>(base_Q32 >> 24);
            base_Q32 <<= 8;
            return true;
        }

        std::uint32_t NextByte(RangeCoder& rc)
        {
            // The stream's bytes after the first four; past its end zeros come in.
            if (rc.bufferIx >= rc.bufferLength)
                return 0;
            // The index moves on even where a zero is returned, until it equals bufferLength,
            // because the length calculation counts from it.
            const int pos = 4 + rc.bufferIx++;
            return pos < rc.bufferLength ? rc.buffer[pos] : 0;
        }
    }

    void RangeEncInit(RangeCoder& rc)
    {
        rc.bufferLength = MaxPayloadBytes;
        rc.bufferIx = 0;
        rc.base_Q32 = 0;
        rc.range_Q16 = 0xFFFF;
        rc.error = 0;
    }

    // Adds the symbol's lower bound to the base and scales the width, then shifts out bytes so
    // that the width fits 16 bits again. From the full range 0xFFFF, a slice of 32768 gives
    // 0x7FFF8000 and writes nothing, while a slice of 256 gives 0x00FFFF00, so one byte goes out
    // and the width is 0xFFFF again. The symbol's slice must not be empty.
    void RangeEncode(RangeCoder& rc, int symbol, const std::uint16_t* cdf)
    {
        if (rc.error)
            return;
        const std::uint32_t low_Q16 = cdf[symbol];
        const std::uint32_t high_Q16 = cdf[symbol + 1];
        std::uint32_t base_Q32 = rc.base_Q32;
        const std::uint32_t oldBase = base_Q32;
        base_Q32 += rc.range_Q16 * low_Q16;
        const std::uint32_t range_Q32 = rc.range_Q16 * (high_Q16 - low_Q16);
        // An unsigned sum smaller than before has wrapped past 32 bits. The carry must reach the
        // written bytes before new ones follow.
        if (base_Q32 < oldBase)
            PropagateCarry(rc, rc.bufferIx);

        std::uint32_t range_Q16 = 0;
        if (range_Q32 & 0xFF000000u)
            range_Q16 = range_Q32 >> 16;
        else
        {
            if (range_Q32 & 0xFFFF0000u)
                range_Q16 = range_Q32 >> 8;
            else
            {
                range_Q16 = range_Q32;
                if (!WriteByte(rc, base_Q32))
                    return;
            }
            if (!WriteByte(rc, base_Q32))
                return;
        }
        rc.base_Q32 = base_Q32;
        rc.range_Q16 = range_Q16;
    }

    void RangeEncodeMulti(RangeCoder& rc, const int* symbols, const std::uint16_t* const* cdfs, int count)
    {
        for (int k = 0; k < count; ++k)
            RangeEncode(rc, symbols[k], cdfs[k]);
    }

    int RangeCoderGetLength(const RangeCoder& rc, int& nBytes)
    {
        // Whole bytes plus the bits needed to name a value inside the current width. A width of
        // 0xFFFF needs 16 - 14 = 2 bits, one of 0x100 needs 24 - 14 = 10.
        const int nBits = (rc.bufferIx << 3) + CLZ32(static_cast<std::int32_t>(rc.range_Q16 - 1)) - 14;
        nBytes = (nBits + 7) >> 3;
        return nBits;
    }

    void RangeEncWrapUp(RangeCoder& rc)
    {
        if (rc.error)
            return;
        std::uint32_t base_Q24 = rc.base_Q32 >> 8;
        int nBytes = 0;
        const int bitsInStream = RangeCoderGetLength(rc, nBytes);
        const int bitsToStore = bitsInStream - (rc.bufferIx << 3);
        // Adds one unit of the last stored bit and cuts off what lies below, which moves the value
        // up into the interval. With 2 bits to store the unit is 0x400000.
        base_Q24 += 0x00800000u >> (bitsToStore - 1);
        base_Q24 &= 0xFFFFFFFFu << (24 - bitsToStore);
        // Bit 24 is the carry out of the 24-bit value.
        if (base_Q24 & 0x01000000u)
            PropagateCarry(rc, rc.bufferIx);
        if (rc.bufferIx < rc.bufferLength)
        {
            rc.buffer[rc.bufferIx++] = static_cast<std::uint8_t>(base_Q24 >> 16);
            if (bitsToStore > 8 && rc.bufferIx < rc.bufferLength)
                rc.buffer[rc.bufferIx++] = static_cast<std::uint8_t>(base_Q24 >> 8);
        }
        if (bitsInStream & 7)
        {
            // Fills the unused low bits of the last byte with ones, the pattern
            // RangeDecCheckAfterDecoding tests. With no symbols coded the packet is one byte: 0x40
            // with 0x3F gives 0x7F.
            const int mask = 0xFF >> (bitsInStream & 7);
            if (nBytes - 1 < rc.bufferLength)
                rc.buffer[nBytes - 1] |= static_cast<std::uint8_t>(mask);
        }
    }

    int RangeEncFinish(RangeCoder& rc)
    {
        int nBytes = 0;
        // The length must be taken first, as the wrap-up advances bufferIx.
        RangeCoderGetLength(rc, nBytes);
        RangeEncWrapUp(rc);
        return nBytes;
    }

    void RangeDecInit(RangeCoder& rc, const std::uint8_t* data, std::int32_t nBytes)
    {
        if (nBytes > MaxPayloadBytes || nBytes < 0 || (nBytes > 0 && data == nullptr))
        {
            rc.error = RangeCoderDecPayloadTooLong;
            return;
        }
        if (nBytes > 0)
            std::memcpy(rc.buffer, data, static_cast<std::size_t>(nBytes));
        // Clears what an earlier packet left behind, since the base below reads four bytes even
        // from a shorter payload.
        std::fill(rc.buffer + nBytes, rc.buffer + MaxPayloadBytes, std::uint8_t{0});
        rc.bufferLength = nBytes;
        rc.bufferIx = 0;
        rc.base_Q32 = (std::uint32_t{rc.buffer[0]} << 24) | (std::uint32_t{rc.buffer[1]} << 16) |
                      (std::uint32_t{rc.buffer[2]} << 8) | std::uint32_t{rc.buffer[3]};
        rc.range_Q16 = 0xFFFF;
        rc.error = 0;
    }

    // Finds the entry whose slice contains the base, searching down or up from startIx. With the
    // table 0, 32768, 65535, a full range and start 1, a base of 0x10000000 gives symbol 0 and one
    // of 0x90000000 gives symbol 1. startIx must lie before the closing 65535, because the upward
    // search reads the next entry at once.
    int RangeDecode(RangeCoder& rc, const std::uint16_t* cdf, int startIx)
    {
        if (rc.error)
            return 0;
        std::uint32_t base_Q32 = rc.base_Q32;
        const std::uint32_t range_Q16 = rc.range_Q16;
        int ix = startIx;
        std::uint32_t high_Q16 = cdf[ix];
        std::uint32_t low_Q16 = 0;
        if (range_Q16 * high_Q16 > base_Q32)
        {
            for (;;)
            {
                low_Q16 = cdf[--ix];
                if (range_Q16 * low_Q16 <= base_Q32)
                    break;
                high_Q16 = low_Q16;
                if (high_Q16 == 0)
                {
                    rc.error = RangeCoderCdfOutOfRange;
                    return 0;
                }
            }
        }
        else
        {
            for (;;)
            {
                low_Q16 = high_Q16;
                high_Q16 = cdf[++ix];
                if (range_Q16 * high_Q16 > base_Q32)
                {
                    --ix;
                    break;
                }
                // The base lies beyond the last slice, which no encoded symbol can cause.
                if (high_Q16 == 0xFFFF)
                {
                    rc.error = RangeCoderCdfOutOfRange;
                    return 0;
                }
            }
        }
        // Takes off what the encoder added, so the base stays relative to the interval's lower
        // end.
        base_Q32 -= range_Q16 * low_Q16;
        const std::uint32_t range_Q32 = range_Q16 * (high_Q16 - low_Q16);
        std::uint32_t newRange = 0;
        if (range_Q32 & 0xFF000000u)
            newRange = range_Q32 >> 16;
        else
        {
            if (range_Q32 & 0xFFFF0000u)
            {
                newRange = range_Q32 >> 8;
                // The base must be below range_Q32, here under 24 bits; a set top byte would be
                // lost in the shift.
                if (base_Q32 >> 24)
                {
                    rc.error = RangeCoderNormalizationFailed;
                    return 0;
                }
            }
            else
            {
                newRange = range_Q32;
                if (base_Q32 >> 16)
                {
                    rc.error = RangeCoderNormalizationFailed;
                    return 0;
                }
                base_Q32 = (base_Q32 << 8) | NextByte(rc);
            }
            base_Q32 = (base_Q32 << 8) | NextByte(rc);
        }
        if (newRange == 0)
        {
            rc.error = RangeCoderZeroIntervalWidth;
            return 0;
        }
        // Stored on success alone: a failed decode leaves the base and range as they were.
        rc.base_Q32 = base_Q32;
        rc.range_Q16 = newRange;
        return ix;
    }

    void RangeDecodeMulti(RangeCoder& rc, int* symbols, const std::uint16_t* const* cdfs, const std::int32_t* startIxs,
        int count)
    {
        for (int k = 0; k < count; ++k)
            symbols[k] = RangeDecode(rc, cdfs[k], startIxs[k]);
    }

    void RangeDecCheckAfterDecoding(RangeCoder& rc)
    {
        int nBytes = 0;
        const int bitsInStream = RangeCoderGetLength(rc, nBytes);
        // The coded length must lie inside the payload, or the decoder has run on the zeros after
        // it.
        if (nBytes - 1 >= rc.bufferLength || nBytes < 1)
        {
            rc.error = RangeCoderDecoderCheckFailed;
            return;
        }
        if (bitsInStream & 7)
        {
            // With 10 bits in the stream the second byte holds 2 of them, and its low 6 bits must
            // all be ones.
            const int mask = 0xFF >> (bitsInStream & 7);
            if ((rc.buffer[nBytes - 1] & mask) != mask)
                rc.error = RangeCoderDecoderCheckFailed;
        }
    }
}
