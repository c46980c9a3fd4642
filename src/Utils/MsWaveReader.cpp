/*
 * Parses a whole WAVE file from memory and hands out the samples of one channel at a time. Both
 * constructors lead to LoadFromStream, which walks the chunks with a bounds-checked cursor,
 * validates the format fields and keeps a copy of the sample bytes. Iterators then compute their
 * offsets from those fields and read the kept bytes directly, relying on the validation done at
 * load. They refer back to the reader, so it must outlive them, and a shared usage count checks
 * this.
 */
#include "Utils/MsWaveReader.h"

#include <cstring>

#include <QFile>

#include "ESS/Assert.h"

namespace Utils
{
    namespace
    {
        [[noreturn]] void Bad()
        {
            ESS_THROW_MSG(MsWaveBase::BadFormat, L"BadFormat");
        }

        // A little-endian reader over the file's bytes; reading past the end fails the stream
        // instead of reading anything.
        class LeStream
        {
        public:
            // Keeps a reference, so the byte array must outlive this object.
            explicit LeStream(const QByteArray& bytes) : m_bytes(bytes) {}

            bool Ok() const { return m_ok; }
            std::int64_t Left() const { return m_bytes.size() - m_pos; }

            std::uint32_t U32() { return static_cast<std::uint32_t>(Uint(4)); }
            std::uint16_t U16() { return static_cast<std::uint16_t>(Uint(2)); }

            // Fewer than four bytes left give an empty id and a failed stream.
            QByteArray Id()
            {
                // Testing only Left() is enough after an earlier failure too, because Fail moves
                // the position to the end.
                if (Left() < 4)
                {
                    Fail();
                    return QByteArray();
                }
                QByteArray id = m_bytes.mid(static_cast<int>(m_pos), 4);
                m_pos += 4;
                return id;
            }

            // Gives all n bytes or none: a request beyond the end fails the stream and returns an
            // empty array.
            QByteArray Take(std::int64_t n)
            {
                if (!Has(n)) return QByteArray();
                QByteArray out = m_bytes.mid(static_cast<int>(m_pos), static_cast<int>(n));
                m_pos += n;
                return out;
            }

            void Skip(std::int64_t n)
            {
                if (Has(n)) m_pos += n;
            }

        private:
            bool Has(std::int64_t n)
            {
                // A failure is permanent, so a caller can make several reads and test Ok() once
                // after them. Comparing n with Left(), not adding it to the position, leaves no
                // sum to overflow.
                if (m_ok && n >= 0 && n <= Left()) return true;
                Fail();
                return false;
            }

            void Fail()
            {
                m_ok = false;
                m_pos = m_bytes.size();
            }

            std::uint64_t Uint(int n)
            {
                if (!Has(n)) return 0;
                std::uint64_t v = 0;
                // Starts from the last byte, the most significant one: bytes 10 27 give 0x27 and
                // then 0x2710, which is 10000. The cast stops a char of 0x80 or more from
                // spreading its sign over the higher bits.
                for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(m_bytes[static_cast<int>(m_pos) + i]);
                m_pos += n;
                return v;
            }

            const QByteArray& m_bytes;
            std::int64_t m_pos = 0;
            bool m_ok = true;
        };

        bool HasDecoder(std::uint16_t format)
        {
            return format == MsWaveBase::CfPcm || format == MsWaveBase::CfAlaw || format == MsWaveBase::CfMulaw;
        }
    }

    MsWaveReader::MsWaveReader(const QString& fileName)
    {
        QFile file(fileName);
        if (!file.open(QIODevice::ReadOnly)) ESS_THROW_MSG(OpenError, L"OpenError");
        const QByteArray content = file.readAll();
        // readAll returns what it got even when reading broke off, so without this test a read
        // error would be reported as a bad format.
        if (file.error() != QFileDevice::NoError) ESS_THROW_MSG(OpenError, L"OpenError");
        LoadFromStream(content);
    }

    MsWaveReader::MsWaveReader(const QByteArray& fileContent)
    {
        LoadFromStream(fileContent);
    }

    MsWaveReader::~MsWaveReader()
    {
        // An iterator still alive here would be left with a dangling reference to the reader.
        ESS_ASSERT(m_iteratorUsageCount == 0);
    }

    void MsWaveReader::LoadFromStream(const QByteArray& content)
    {
        LeStream s(content);
        // A failed read yields an empty id, which matches no tag, so these comparisons also catch
        // a file that is too short.
        if (s.Id() != "RIFF") Bad();
        const std::int64_t riffSize = s.U32();
        if (s.Id() != "WAVE") Bad();
        // Counts the bytes the RIFF size still promises; "WAVE" is the first 4 of them. For a file
        // from MsWaveWriter with 16000 data bytes it goes 16048, 16044, 16020 after "fmt ", 16008
        // after "fact" and 0 after "data".
        std::int64_t left = riffSize - 4;

        if (s.Id() != "fmt ") Bad();
        // A size of 2^31 or more turns negative here and is refused together with those too small
        // for the 16 bytes read below.
        const auto fmtSize = static_cast<std::int32_t>(s.U32());
        if (!s.Ok() || fmtSize < 16) Bad();
        m_fmt.Format = s.U16();
        m_fmt.Channels = s.U16();
        m_fmt.SampleRate = s.U32();
        m_fmt.ByteRate = s.U32();
        m_fmt.BlockAlign = s.U16();
        m_fmt.BitsPerSample = s.U16();
        // A longer "fmt " chunk carries extra fields, which are passed over.
        s.Skip(fmtSize - 16);
        if (!s.Ok()) Bad();
        left -= std::int64_t(fmtSize) + 8;

        // Refused here rather than met later as a division by zero or an undecodable sample.
        const unsigned bits = m_fmt.BitsPerSample;
        // Whole bytes up to 32 bits only: 24 is accepted, 12 and 40 are not. The iterator relies
        // on this for its divisions and its sign mask.
        if (!HasDecoder(m_fmt.Format) || m_fmt.Channels == 0 || bits == 0 || bits % 8 != 0 || bits > 32 ||
            m_fmt.SampleRate < c_minSampleRate)
            Bad();

        // Bytes in the file beyond the RIFF size are ignored, such as samples written after the
        // last header update.
        while (left > 4)
        {
            const QByteArray id = s.Id();
            // Held in 64 bits, so a size near 4 GiB stays positive and is refused by the bounds
            // check when the file is shorter.
            const std::int64_t size = s.U32();
            if (!s.Ok()) Bad();
            if (size > 0)
            {
                // A later "data" chunk replaces an earlier one.
                if (id == "data")
                    m_data = s.Take(size);
                else
                    s.Skip(size);
                if (!s.Ok()) Bad();
            }
            left -= size + 8;
        }
        // Reached with no data when there is no "data" chunk or only empty ones, as in a recording
        // whose first header was never updated.
        if (m_data.isEmpty()) Bad();
    }

    MsWaveReader::Iterator::Iterator(const MsWaveReader& owner, int chNum) : m_owner(owner), m_chNum(chNum)
    {
        ESS_ASSERT(m_chNum >= 0);
        ESS_ASSERT(m_chNum < m_owner.m_fmt.Channels);
        const int bps = m_owner.m_fmt.BitsPerSample;
        ESS_ASSERT(bps % 8 == 0);
        ESS_ASSERT(bps > 0 && bps <= 32);
        m_bytesPerSample = bps / 8;
        // Samples per channel, with an incomplete frame at the end left out: 16001 bytes of 16-bit
        // stereo give 8000 and then 4000.
        m_samplesCount = m_owner.m_data.size() / m_owner.m_fmt.Channels / m_bytesPerSample;
        // The bits above the sample width: 0xFFFF0000 for 16 bits. A 32-bit sample has none, and
        // shifting by 32 would be undefined.
        m_signMask = bps == 32 ? 0u : ~((1u << bps) - 1u);
        ++m_owner.m_iteratorUsageCount;
    }

    MsWaveReader::Iterator::~Iterator()
    {
        ESS_ASSERT(m_owner.m_iteratorUsageCount > 0);
        --m_owner.m_iteratorUsageCount;
    }

    int MsWaveReader::Iterator::Get() const
    {
        ESS_ASSERT(m_pos < m_samplesCount);
        // Channels are interleaved: 16-bit stereo, position 3, channel 1 is at 2 * (2 * 3 + 1) =
        // 14. The product is 64-bit so that it cannot overflow an int.
        const std::int64_t offset =
            std::int64_t(m_bytesPerSample) * (std::int64_t(m_owner.m_fmt.Channels) * m_pos + m_chNum);
        const char* p = m_owner.m_data.constData() + offset;
        std::uint32_t v = 0;
        for (int i = m_bytesPerSample - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
        // Extends the sign when the sample's top bit is set: bytes FE FF give 0xFFFE, then
        // 0xFFFFFFFE, which is -2.
        if (static_cast<std::uint8_t>(p[m_bytesPerSample - 1]) & 0x80) v |= m_signMask;
        return static_cast<int>(v);
    }
}
