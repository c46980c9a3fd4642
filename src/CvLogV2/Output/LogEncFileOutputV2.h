#pragma once

// The enciphered log file ("LOGZ", version 0x2010AB01, UTF-8 + CR LF records
// xored with an MT19937 keystream) and its decoder.

#include <cstdint>
#include <random>
#include <string>

#include "CvLogV2/Output/LogFileOutputV2.h"
#include "Utils/AppEntry.h"
#include "Utils/ByteArray.h"

namespace CvLogV2
{
    // The keystream seed that the files of every earlier version use. A setting: writer and
    // decoder take the seed as a parameter with this default; the file does not record it.
    inline constexpr std::uint32_t c_defaultLogEncSeed = 0x6D3C9A47;

    inline constexpr std::uint32_t c_logEncVersion = 0x2010AB01;

    // The keystream: one MT19937 output per byte, its top 8 bits (what Boost's
    // uniform_int_distribution<int>(0, 255) gives, computed directly here).
    class StreamTransform
    {
    public:
        explicit StreamTransform(std::uint32_t seed = c_defaultLogEncSeed) : m_engine(seed) {}

        std::uint8_t NextKeyByte() { return static_cast<std::uint8_t>(m_engine() >> 24); }
        void ProcessInPlace(std::uint8_t* p, std::size_t count)
        {
            for (std::size_t i = 0; i < count; ++i) p[i] ^= NextKeyByte();
        }
        // Fatal "p != 0" and "count > 0".
        Utils::ByteArray BlockProcess(const std::uint8_t* p, unsigned int count);

    private:
        std::mt19937 m_engine;
    };

    class LogEncFileOutput : public LogFileOutputBase
    {
    public:
        // Raises ESS::Exception "Can't open file <path>" or "Bad header size".
        LogEncFileOutput(const std::wstring& path, std::uint32_t seed);

    protected:
        bool WriteText(const std::wstring& text) override;

    private:
        StreamTransform m_transform;
        std::string m_buffer;
    };

    LogFileOutputInfo CreateLogEncFileOutput(const std::wstring& path, std::uint32_t seed = c_defaultLogEncSeed);

    // Decodes an enciphered log to UTF-8 text with a byte order mark; the error text, empty on
    // success.
    std::string DecodeLogFile(const std::wstring& in, const std::wstring& out,
                              std::uint32_t seed = c_defaultLogEncSeed);
    // The output name: the input's folder, its name without the last extension, "_dc.log".
    std::wstring DecodedLogFileName(const std::wstring& in);

    // The named entries "LogDecr" (one file) and "LogDecrPath" (every "*.log" of a folder).
    int LogDecrEntry(const Utils::ArgStringList& args);
    int LogDecrPathEntry(const Utils::ArgStringList& args);
}
