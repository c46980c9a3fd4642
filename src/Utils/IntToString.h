#pragma once

#include <cstddef>
#include <string>

namespace Utils
{
    // Decimal text; shorter texts get "0" characters in front of the whole text, sign included.
    std::string IntToString(int value, int minWidth = 0);

    // Lower-case hex digits without leading zeros, left-padded with "0" to 2 x minAddBytes
    // digits (at most 4 bytes), "0x" in front when asked.
    std::string IntToHexString(unsigned int value, bool add0xPrefix = false, int minAddBytes = 0);

    // The same into a caller's buffer; false when the text and its terminator do not fit or
    // minAddBytes is above 4.
    bool IntToHexString(unsigned int value, char* buff, std::size_t buffSize, bool add0xPrefix,
                        int minAddBytes);

    // Reads at most 8 hex digits (either case) up to the first zero character; with require0x
    // the text must start with "0x". On false `value` holds the digits read so far.
    bool HexStringToInt(const std::string& text, unsigned int& value, bool require0x = false);

    // Each byte as two lower-case hex digits, separated by single blanks. With a non-zero
    // limit below the size only `limit` bytes are written, then a blank and the cut mark.
    void DumpToHexString(const void* pData, unsigned int size, std::string& out, unsigned int limit,
                         const std::string& cutMark);
    std::string DumpToHexString(const void* pData, unsigned int size, unsigned int limit = 0);
}
