#include "Utils/MsWave.h"

#include <algorithm>

#include <QFile>

#include "ESS/Assert.h"

namespace Utils
{
    MsWaveWriter::MsWaveWriter(const QString& path, CodecFormat format, int chCount, int sampleRate)
    {
        boost::shared_ptr<QFile> file(new QFile(path));
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
            ESS_THROW_MSG(CantOpenFileForWrite, L"CantOpenFileForWrite");
        Init(file, format, chCount, sampleRate);
    }

    MsWaveWriter::MsWaveWriter(boost::shared_ptr<QIODevice> device, CodecFormat format, int chCount,
                               int sampleRate)
    {
        Init(device, format, chCount, sampleRate);
    }

    void MsWaveWriter::Init(boost::shared_ptr<QIODevice> device, CodecFormat format, int chCount,
                            int sampleRate)
    {
        ESS_ASSERT(device);
        ESS_ASSERT(chCount > 0);
        ESS_ASSERT(sampleRate > 0);
        m_device = device;
        m_stream.setDevice(m_device.get());
        m_stream.setByteOrder(QDataStream::LittleEndian);
        m_dataSize = 0;
        m_format = format;
        m_chCount = chCount;
        m_sampleRate = sampleRate;
        switch (format)
        {
        case CfPcm: m_bytesPerSample = 2; break;
        case CfAlaw:
        case CfMulaw: m_bytesPerSample = 1; break;
        default: ESS_THROW_MSG(BadFormat, L"BadFormat");
        }
        // About one second of audio between automatic header updates, at least 4 KiB.
        std::uint64_t perSecond = std::uint64_t(sampleRate) * std::uint64_t(chCount) * std::uint64_t(m_bytesPerSample);
        m_flushStep = static_cast<std::uint32_t>(std::max<std::uint64_t>(4096, std::min<std::uint64_t>(perSecond, 1u << 24)));
        m_sinceFlush = 0;
        WriteHeaderAt0();
    }

    MsWaveWriter::~MsWaveWriter()
    {
        // Never throws: a failed final header leaves the last automatic one in place.
        try
        {
            WriteHeader();
        }
        catch (...)
        {
        }
        m_stream.setDevice(nullptr);
        m_device->close();
        m_device.reset();
    }

    void MsWaveWriter::WriteBytes(QDataStream& stream, const QByteArray& data)
    {
        if (stream.writeRawData(data.constData(), data.size()) != data.size())
            ESS_THROW_MSG(IoError, L"IoError");
    }

    void MsWaveWriter::CheckStream()
    {
        if (m_stream.status() != QDataStream::Ok) ESS_THROW_MSG(IoError, L"IoError");
    }

    void MsWaveWriter::WriteHeaderAt0()
    {
        if (!m_device->seek(0)) ESS_THROW_MSG(IoError, L"IoError");
        const std::uint32_t blockAlign = std::uint32_t(m_bytesPerSample) * std::uint32_t(m_chCount);
        WriteBytes(m_stream, QByteArray("RIFF"));
        m_stream << quint32(m_dataSize + 48);
        WriteBytes(m_stream, QByteArray("WAVE"));
        WriteBytes(m_stream, QByteArray("fmt "));
        m_stream << quint32(16);
        m_stream << quint16(m_format);
        m_stream << quint16(m_chCount);
        m_stream << quint32(m_sampleRate);
        m_stream << quint32(std::uint32_t(m_chCount) * std::uint32_t(m_sampleRate) * std::uint32_t(m_bytesPerSample));
        m_stream << quint16(blockAlign);
        m_stream << quint16(m_bytesPerSample * 8);
        WriteBytes(m_stream, QByteArray("fact"));
        m_stream << quint32(4);
        m_stream << qint32(std::int32_t(m_dataSize) / m_chCount / m_bytesPerSample);
        WriteBytes(m_stream, QByteArray("data"));
        m_stream << quint32(m_dataSize);
        CheckStream();
    }

    void MsWaveWriter::WriteHeader()
    {
        WriteHeaderAt0();
        if (!m_device->seek(c_headerSize + qint64(m_dataSize))) ESS_THROW_MSG(IoError, L"IoError");
    }

    void MsWaveWriter::Flush()
    {
        WriteHeader();
        m_sinceFlush = 0;
        if (auto* file = qobject_cast<QFileDevice*>(m_device.get()))
        {
            if (!file->flush()) ESS_THROW_MSG(IoError, L"IoError");
        }
    }

    void MsWaveWriter::AfterSamples()
    {
        if (m_sinceFlush >= m_flushStep) Flush();
    }

    void MsWaveWriter::Add(int sample)
    {
        ESS_ASSERT(m_chCount == 1);
        if (m_bytesPerSample == 2) m_stream << qint16(sample);
        else m_stream << quint8(sample);
        CheckStream();
        m_dataSize += m_bytesPerSample;
        m_sinceFlush += m_bytesPerSample;
        AfterSamples();
    }

    void MsWaveWriter::Add(const std::int16_t* samples, std::size_t count)
    {
        ESS_ASSERT(m_chCount == 1);
        for (std::size_t i = 0; i < count; ++i)
        {
            if (m_bytesPerSample == 2) m_stream << qint16(samples[i]);
            else m_stream << quint8(samples[i]);
            m_dataSize += m_bytesPerSample;
            m_sinceFlush += m_bytesPerSample;
        }
        CheckStream();
        AfterSamples();
    }
}
