#pragma once

// Reads a RIFF/WAVE file held in memory: "RIFF" size "WAVE", then "fmt " as the first chunk,
// then chunks (id, 32-bit size, bytes) back to back until "data". Numbers are little-endian.

#include <cstdint>

#include <QByteArray>
#include <QString>

#include "Utils/MsWave.h"

namespace Utils
{
    class MsWaveReader : public MsWaveBase
    {
    public:
        class OpenError : public MsWaveException
        {
        public:
            using MsWaveException::MsWaveException;
        };

        struct FmtChunk
        {
            std::uint16_t Format = 0;
            std::uint16_t Channels = 0;
            std::uint32_t SampleRate = 0;
            std::uint32_t ByteRate = 0;
            std::uint16_t BlockAlign = 0;
            std::uint16_t BitsPerSample = 0;
        };

        // The samples of one channel as signed integers, from the first on.
        class Iterator
        {
        public:
            Iterator(const MsWaveReader& owner, int chNum);
            ~Iterator();

            Iterator(const Iterator&) = delete;
            Iterator& operator=(const Iterator&) = delete;

            int Get() const;
            void Next() { ++m_pos; }
            bool AtEnd() const { return m_pos >= m_samplesCount; }
            int Pos() const { return m_pos; }
            int SamplesCount() const { return m_samplesCount; }

        private:
            const MsWaveReader& m_owner;
            int m_chNum;
            int m_bytesPerSample;
            int m_samplesCount;
            std::uint32_t m_signMask;
            int m_pos = 0;
        };

        // Throws OpenError when the file cannot be read, BadFormat when it is no WAVE file
        // this reader can decode.
        explicit MsWaveReader(const QString& fileName);
        // The same from the file's bytes.
        explicit MsWaveReader(const QByteArray& fileContent);
        ~MsWaveReader();

        MsWaveReader(const MsWaveReader&) = delete;
        MsWaveReader& operator=(const MsWaveReader&) = delete;

        const FmtChunk& Format() const { return m_fmt; }
        const QByteArray& Data() const { return m_data; }

        // Files below this rate cannot be decimated to the telephone rate.
        static constexpr std::uint32_t c_minSampleRate = 8000;

    private:
        void LoadFromStream(const QByteArray& content);

        FmtChunk m_fmt;
        QByteArray m_data;
        mutable int m_iteratorUsageCount = 0;
    };
}
