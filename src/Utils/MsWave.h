#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <boost/shared_ptr.hpp>

#include "ESS/Exceptions.h"

namespace Utils
{
    class MsWaveBase
    {
    public:
        // Written unchanged as the WAVE format tag.
        enum CodecFormat
        {
            CfPcm = 1,      // 16-bit linear PCM, 2 bytes per sample
            CfAlaw = 6,     // 8-bit A-law
            CfMulaw = 7,    // 8-bit mu-law
        };

        // Each carries only its class name as the message.
        class MsWaveException : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };
        class BadFormat : public MsWaveException
        {
        public:
            using MsWaveException::MsWaveException;
        };

        static constexpr int c_headerSize = 56;
    };

    // Writes mono samples into a RIFF/WAVE file with a 56-byte header ("fmt " and "fact"
    // chunks). The header is written at Init with size 0 and rewritten with the current
    // sizes by Flush, automatically about once per second of audio, and by the destructor,
    // so a recording cut short by a crash still reads as the audio written up to its last
    // header update.
    class MsWaveWriter : public MsWaveBase
    {
    public:
        class CantOpenFileForWrite : public MsWaveException
        {
        public:
            using MsWaveException::MsWaveException;
        };
        class IoError : public MsWaveException
        {
        public:
            using MsWaveException::MsWaveException;
        };

        // The file is private (Platform::OpenPrivateFile): made 0600, no link followed, an
        // existing one only when it is this user's own.
        MsWaveWriter(const QString& path, CodecFormat format, int chCount, int sampleRate);
        // A writer on a device opened for writing (and seekable); Init writes the header.
        MsWaveWriter(boost::shared_ptr<QIODevice> device, CodecFormat format, int chCount, int sampleRate);
        ~MsWaveWriter();

        MsWaveWriter(const MsWaveWriter&) = delete;
        MsWaveWriter& operator=(const MsWaveWriter&) = delete;

        // One sample: its low bytes (2 for PCM, the encoded byte for A-law and mu-law),
        // least significant first. Mono only. Samples beyond the format's 4 GiB limit are
        // dropped, with one line in the debug log.
        void Add(int sample);
        void Add(const std::int16_t* samples, std::size_t count);
        void Add(const std::vector<std::int16_t>& samples) { Add(samples.data(), samples.size()); }

        // Rewrites the header with the sizes so far and flushes the device.
        void Flush();
        // Rewrites the header with the sizes so far; the write position goes back to the end.
        void WriteHeader();

        std::uint32_t DataSize() const { return m_dataSize; }
        int BytesPerSample() const { return m_bytesPerSample; }

        static void WriteBytes(QDataStream& stream, const QByteArray& data);

    private:
        void Init(boost::shared_ptr<QIODevice> device, CodecFormat format, int chCount, int sampleRate);
        void WriteHeaderAt0();
        void CheckStream();
        void AfterSamples();
        std::uint32_t MaxDataSize() const;
        // How many of `count` samples still fit the format; reports the limit once.
        std::size_t SamplesThatFit(std::size_t count);

        boost::shared_ptr<QIODevice> m_device;
        QDataStream m_stream;
        std::uint32_t m_dataSize = 0;
        CodecFormat m_format = CfPcm;
        int m_chCount = 0;
        int m_sampleRate = 0;
        int m_bytesPerSample = 0;
        std::uint32_t m_flushStep = 0;      // bytes between automatic header updates
        std::uint32_t m_sinceFlush = 0;
        bool m_limitReported = false;
    };
}
