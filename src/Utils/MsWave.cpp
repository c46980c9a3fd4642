/*
 * Writes audio samples behind a fixed-size WAVE header whose size fields are corrected as the data
 * grows. Both constructors end in Init, which sets the sample width and writes the first header;
 * Add then appends samples in chunks and lets AfterSamples decide when to call Flush. The count of
 * data bytes drives everything: the header's sizes, the position to return to after a header
 * rewrite, and the room left in the format. Failures are thrown as exceptions, except in the
 * destructor, which writes the last header and closes the device.
 */
#include "Utils/MsWave.h"

#include <algorithm>
#include <cstring>

#include <unistd.h>

#include <QFile>
#include <QSysInfo>

#include "ESS/Assert.h"
#include "Platform/PrivateFiles.h"
#include "Utils/DebugLogFile.h"

namespace Utils
{
    MsWaveWriter::MsWaveWriter(const QString& path, CodecFormat format, int chCount, int sampleRate)
    {
        // Recordings are private, and a link planted at the name is not followed.
        const int fd = Platform::OpenPrivateFile(QFile::encodeName(path).toStdString());
        boost::shared_ptr<QFile> file(new QFile(path));
        if (fd < 0) ESS_THROW_MSG(CantOpenFileForWrite, L"CantOpenFileForWrite");
        // After a successful open the QFile owns the descriptor and closes it; after a failed one
        // it is closed by hand below.
        if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        {
            ::close(fd);
            ESS_THROW_MSG(CantOpenFileForWrite, L"CantOpenFileForWrite");
        }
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
        // The stream keeps a plain pointer, so m_device has to hold the object for as long as the
        // stream uses it.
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
        // No seek is needed afterwards: with no data yet, the end of the header is where the first
        // sample goes.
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
        // The stream lets go of the device before the device can be destroyed. The device is
        // closed even if the caller still shares it.
        m_stream.setDevice(nullptr);
        m_device->close();
        m_device.reset();
    }

    // Writes the bare bytes. The stream's own operator for QByteArray would put a 32-bit length in
    // front and break the chunk layout.
    void MsWaveWriter::WriteBytes(QDataStream& stream, const QByteArray& data)
    {
        if (stream.writeRawData(data.constData(), data.size()) != data.size())
            ESS_THROW_MSG(IoError, L"IoError");
    }

    // The << operators report nothing themselves, but the stream keeps its first error, so one
    // check after a group of them is enough.
    void MsWaveWriter::CheckStream()
    {
        if (m_stream.status() != QDataStream::Ok) ESS_THROW_MSG(IoError, L"IoError");
    }

    // Leaves the position just behind the header. Once there is data, a caller must seek back to
    // the end, as WriteHeader does, or the next samples would overwrite the first ones.
    void MsWaveWriter::WriteHeaderAt0()
    {
        if (!m_device->seek(0)) ESS_THROW_MSG(IoError, L"IoError");
        const std::uint32_t blockAlign = std::uint32_t(m_bytesPerSample) * std::uint32_t(m_chCount);
        WriteBytes(m_stream, QByteArray("RIFF"));
        // The RIFF size leaves out its own 8 leading bytes: 56 header bytes minus 8 is 48, plus
        // the data.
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
        // Samples per channel: 16000 data bytes of 16-bit mono make 8000.
        m_stream << quint32(m_dataSize / std::uint32_t(m_chCount) / std::uint32_t(m_bytesPerSample));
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
        // Only file devices have flush(); for others, such as an in-memory buffer, rewriting the
        // header is all there is to do.
        if (auto* file = qobject_cast<QFileDevice*>(m_device.get()))
        {
            if (!file->flush()) ESS_THROW_MSG(IoError, L"IoError");
        }
    }

    void MsWaveWriter::AfterSamples()
    {
        if (m_sinceFlush >= m_flushStep) Flush();
    }

    std::uint32_t MsWaveWriter::MaxDataSize() const
    {
        // The RIFF size (data + 48) must fit 32 bits; whole sample frames only.
        const std::uint32_t frame = std::uint32_t(m_bytesPerSample) * std::uint32_t(m_chCount);
        // Dividing and multiplying back rounds down to a whole frame: with 2-byte frames
        // 4294967247 becomes 4294967246.
        return (0xFFFFFFFFu - 48u) / frame * frame;
    }

    std::size_t MsWaveWriter::SamplesThatFit(std::size_t count)
    {
        // The subtraction cannot wrap, because Add takes no more than this room and so keeps
        // m_dataSize at or below the maximum.
        const std::size_t room = (MaxDataSize() - m_dataSize) / std::size_t(m_bytesPerSample);
        if (count <= room) return count;
        if (!m_limitReported)
        {
            m_limitReported = true;
            DebugLogFile::Write(L"MsWaveWriter: the WAV format's 4 GiB limit is reached; later samples are dropped",
                                true);
        }
        return room;
    }

    void MsWaveWriter::Add(int sample)
    {
        // Keeps the low 16 bits; for the 8-bit formats the other Add then stores just the lowest
        // 8.
        const std::int16_t s = static_cast<std::int16_t>(sample);
        Add(&s, 1);
    }

    void MsWaveWriter::Add(const std::int16_t* samples, std::size_t count)
    {
        ESS_ASSERT(m_chCount == 1);
        count = SamplesThatFit(count);
        // At most 2 MiB go out per pass, which keeps the byte count within the int that
        // writeRawData takes and lets the header be updated during a long call.
        const std::size_t c_chunk = 1u << 20;
        const bool asStored = m_bytesPerSample == 2 && QSysInfo::ByteOrder == QSysInfo::LittleEndian;
        QByteArray bytes;
        while (count > 0)
        {
            const std::size_t n = std::min(count, c_chunk);
            const int size = static_cast<int>(n * std::size_t(m_bytesPerSample));
            // Samples already in the file's order go out from the caller's buffer: a copy of
            // each megasample cost an allocation, a fill and a release per chunk.
            const char* out = reinterpret_cast<const char*>(samples);
            if (!asStored)
            {
                bytes.resize(size);
                char* to = bytes.data();
                for (std::size_t i = 0; i < n; ++i)
                {
                    // Unsigned, so that the shift below brings in no sign bits. Sample 0x1234 is
                    // stored as 34 12 in PCM and as 34 alone in the 8-bit formats.
                    const auto v = static_cast<std::uint16_t>(samples[i]);
                    *to++ = static_cast<char>(v & 0xFF);
                    if (m_bytesPerSample == 2) *to++ = static_cast<char>(v >> 8);
                }
                out = bytes.constData();
            }
            if (m_stream.writeRawData(out, size) != size) ESS_THROW_MSG(IoError, L"IoError");
            // Counted after the write has succeeded, so the header does not claim a chunk that
            // failed.
            m_dataSize += static_cast<std::uint32_t>(size);
            m_sinceFlush += static_cast<std::uint32_t>(size);
            AfterSamples();
            samples += n;
            count -= n;
        }
    }
}
