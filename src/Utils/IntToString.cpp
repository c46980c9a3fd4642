/*
 * Converts integers to decimal and hexadecimal text, hexadecimal text back to a number, and raw
 * bytes to a readable dump. The number writers take digits from the low end and put them in
 * reading order afterwards. The string form of IntToHexString relies on the buffer form, and the
 * returning form of DumpToHexString on the one that fills `out`.
 */
#include "Utils/IntToString.h"

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        // Only the first sixteen are used here; they make hexadecimal output lower-case.
        const char c_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    }

    std::string IntToString(int value, int minWidth)
    {
        // Digits come from the signed remainder, so the most negative value needs no negation.
        std::string digits;
        int rest = value;
        // The body runs at least once, so zero gives "0". For -42 the remainders are -2 and -4,
        // giving "42" before the sign is added.
        do
        {
            int r = rest % 10;
            digits.insert(digits.begin(), c_digits[r < 0 ? -r : r]);
            rest /= 10;
        } while (rest != 0);
        if (value < 0) digits.insert(digits.begin(), '-');

        // Compared as int, so a zero or negative width adds nothing. 7 with width 3 becomes "007";
        // longer numbers are never cut.
        if (static_cast<int>(digits.size()) < minWidth)
            digits.insert(0, static_cast<std::size_t>(minWidth) - digits.size(), '0');
        return digits;
    }

    bool IntToHexString(unsigned int value, char* buff, std::size_t buffSize, bool add0xPrefix,
                        int minAddBytes)
    {
        // More than 4 bytes is refused whatever the buffer holds (and so, through the
        // string form's check, with or without the prefix).
        if (minAddBytes > int(sizeof(unsigned int))) return false;
        char digits[2 * sizeof(unsigned int)];
        std::size_t count = 0;
        do
        {
            digits[count++] = c_digits[value & 0xF];
            value >>= 4;
        } while (value != 0);

        // The minimum is in bytes, two digits each. 0x1a with minAddBytes 2 has count 2 and width
        // 4, so with the prefix 7 characters are needed for "0x001a" and its terminator.
        std::size_t minDigits = minAddBytes > 0 ? 2 * static_cast<std::size_t>(minAddBytes) : 0;
        std::size_t width = count < minDigits ? minDigits : count;
        std::size_t needed = (add0xPrefix ? 2 : 0) + width + 1;
        // Checked before the first write, so a refused call leaves the buffer untouched.
        if (buff == nullptr || needed > buffSize) return false;

        char* p = buff;
        if (add0xPrefix)
        {
            *p++ = '0';
            *p++ = 'x';
        }
        for (std::size_t i = count; i < width; ++i) *p++ = '0';
        while (count > 0) *p++ = digits[--count];
        *p = '\0';
        return true;
    }

    std::string IntToHexString(unsigned int value, bool add0xPrefix, int minAddBytes)
    {
        // Room for "0x", eight digits and the terminator: more than 4 bytes does not fit.
        char buff[2 + 2 * sizeof(unsigned int) + 1];
        // The asserted call itself fills `buff`, so its expression has to be evaluated in every
        // build.
        ESS_ASSERT(IntToHexString(value, buff, sizeof(buff), add0xPrefix, minAddBytes));
        return buff;
    }

    bool HexStringToInt(const std::string& text, unsigned int& value, bool require0x)
    {
        // On failure this may hold the digits read so far ("12g" leaves 0x12), so only the return
        // value tells success.
        value = 0;
        const char* p = text.c_str();
        if (*p == '\0') return false;
        if (require0x)
        {
            // The prefix needs a small "x" and at least one character after it. Without require0x
            // a prefix is refused, as "x" is no digit.
            if (p[0] != '0' || p[1] != 'x' || p[2] == '\0') return false;
            p += 2;
        }

        for (int digits = 0; *p != '\0'; ++p, ++digits)
        {
            // A ninth digit is refused even after leading zeros, so the shift below never pushes
            // out a set bit.
            if (digits == 8) return false;
            char c = *p;
            unsigned int d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned int>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned int>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned int>(c - 'A' + 10);
            else return false;
            value = (value << 4) | d;
        }
        return true;
    }

    void DumpToHexString(const void* pData, unsigned int size, std::string& out, unsigned int limit,
                         const std::string& cutMark)
    {
        ESS_ASSERT(pData != 0);
        out.clear();
        const auto* bytes = static_cast<const unsigned char*>(pData);
        // A limit of 0 means none, and a limit equal to the size cuts nothing. Bytes 01 AB FF with
        // limit 2 and the mark "(...)" give "01 ab (...)".
        bool cut = limit != 0 && limit < size;
        unsigned int count = cut ? limit : size;
        out.reserve(count * 3 + (cut ? cutMark.size() + 1 : 0));
        for (unsigned int i = 0; i < count; ++i)
        {
            if (i != 0) out += ' ';
            out += c_digits[bytes[i] >> 4];
            out += c_digits[bytes[i] & 0xF];
        }
        if (cut)
        {
            out += ' ';
            out += cutMark;
        }
    }

    std::string DumpToHexString(const void* pData, unsigned int size, unsigned int limit)
    {
        std::string out;
        DumpToHexString(pData, size, out, limit, "(...)");
        return out;
    }
}
