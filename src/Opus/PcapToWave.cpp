/*
 * Turns a text dump of RTP packets into a WAV file in two passes: the loader cuts the text into
 * one byte array per brace block, then the decoder strips each array's 12-byte header and runs the
 * rest through a single mono decoder. The samples gather in memory, the statistics are printed,
 * and only then is the file written. Blocks are decoded in the order of the text, as an Opus
 * decoder carries state from one packet to the next. A failed check throws out of either pass, and
 * PcapToWave reports it.
 */
#include "Opus/PcapToWave.h"

#include <iostream>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include "ESS/Exceptions.h"
#include "Opus/OpusCpp.h"
#include "Utils/ExeName.h"
#include "Utils/MsWave.h"
#include "Utils/StatisticElement.h"
#include "Utils/StringUtils.h"

namespace Opus
{
    namespace
    {
        // A bad input stops the entry with the check that failed.
        class CheckFailed : public ESS::Exception
        {
        public:
            using ESS::Exception::Exception;
        };

        [[noreturn]] void Fail(const std::string& text)
        {
            throw CheckFailed(Utils::LocaleStringToUnicode(text), ESS_HERE);
        }

        void Check(bool ok, const char* expr)
        {
            if (!ok) Fail(std::string("Check failed: ") + expr);
        }

        class CFileLoad
        {
        public:
            // Walks the text with `p` just past the last "}" taken. Text between blocks is skipped
            // unless it holds a "}", and a text with no "{" gives an empty list rather than an
            // error.
            static QList<QByteArray> Load(const QString& path)
            {
                QFile f(path);
                const bool fRes = f.open(QIODevice::ReadOnly);
                Check(fRes, "fRes");
                const QByteArray text = f.readAll();

                QList<QByteArray> res;
                int p = 0;
                for (;;)
                {
                    const int i = text.indexOf('{', p);
                    if (i < 0) break;
                    // The search starts at `p`, not at `i`, so a stray "}" ahead of the next "{"
                    // is caught: in "} {0x80}" iEnd is 0 and i is 2, and the second check below
                    // stops the run.
                    const int iEnd = text.indexOf('}', p);
                    Check(iEnd >= 0, "iEnd >= 0");
                    Check(iEnd > i, "iEnd > i");
                    const int line = text.left(i).count('\n') + 1;
                    const QByteArray arr = ParseHexArray(text.mid(i + 1, iEnd - i - 1), line);
                    Check(!arr.isEmpty(), "!arr.isEmpty()");
                    res.append(arr);
                    p = iEnd + 1;
                }
                return res;
            }

            // `firstLine` is the line of the block's "{", for the report of a bad byte.
            static QByteArray ParseHexArray(const QByteArray& text, int firstLine)
            {
                QByteArray res;
                int pos = text.indexOf("0x");
                while (pos >= 0)
                {
                    bool ok = false;
                    // Takes the two characters after "0x": "0x80," gives 128, while "0x8," leaves
                    // "8," to convert, which is no number and fails.
                    const unsigned v = text.mid(pos + 2, 2).toUInt(&ok, 16);
                    if (!ok)
                    {
                        const int line = firstLine + text.left(pos).count('\n');
                        Fail("Check failed: ok (bad hex byte '" + text.mid(pos, 4).toStdString() + "' on line " +
                             std::to_string(line) + ")");
                    }
                    res.append(static_cast<char>(v));
                    pos = text.indexOf("0x", pos + 4);
                }
                return res;
            }
        };

        class RtpPacket
        {
        public:
            static constexpr int c_headerSize = 12;

            // Reads the header in network byte order, high byte first. A packet of exactly 12
            // bytes passes and gives an empty payload, which DecodeBuff then refuses.
            explicit RtpPacket(const QByteArray& pack)
            {
                Check(pack.size() >= c_headerSize, "pack.size() >= c_headerSize");
                const auto* b = reinterpret_cast<const unsigned char*>(pack.constData());
                m_b0 = b[0];
                m_b1 = b[1];
                m_seq = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
                // The casts come before the shifts because a bare byte is promoted to signed int,
                // where 0x80 << 24 does not fit.
                m_ts = (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
                m_ssrc = (std::uint32_t(b[8]) << 24) | (std::uint32_t(b[9]) << 16) | (std::uint32_t(b[10]) << 8) | b[11];
                m_payload = pack.mid(c_headerSize);
            }

            const QByteArray& Payload() const { return m_payload; }

        private:
            std::uint8_t m_b0 = 0;
            std::uint8_t m_b1 = 0;
            std::uint16_t m_seq = 0;
            std::uint32_t m_ts = 0;
            std::uint32_t m_ssrc = 0;
            QByteArray m_payload;
        };

        class DecodeOpus
        {
        public:
            static void Decode(const QList<QByteArray>& packets, int freqHz, const QString& outPath, std::ostream& out)
            {
                Check(freqHz > 0, "freqHz > 0");
                Decoder decoder(static_cast<std::uint32_t>(freqHz), 1);
                Utils::IntStatistic payloadStat("Payload: ");
                Utils::IntStatistic samplesStat("Samples: ");

                // Everything is decoded before the file is made, so a bad packet leaves no
                // half-written WAV behind.
                std::vector<std::int16_t> all;
                std::vector<short> samples;
                for (const QByteArray& p : packets)
                {
                    const RtpPacket rtp(p);
                    DecodeBuff(decoder, rtp.Payload(), samples);
                    payloadStat.Add(rtp.Payload().size());
                    samplesStat.Add(static_cast<int>(samples.size()));
                    all.insert(all.end(), samples.begin(), samples.end());
                }

                const unsigned flags = Utils::IntStatistic::FlagAvg | Utils::IntStatistic::FlagMin |
                                       Utils::IntStatistic::FlagMax | Utils::IntStatistic::FlagCount;
                out << "Stats:\n" << payloadStat.ToString(flags) << "\n" << samplesStat.ToString(flags) << std::endl;

                const QString tmpPath = outPath + ".part";
                QFile::remove(tmpPath);
                {
                    // The inner scope ends the writer's life before the rename below, so the file
                    // is not renamed under a live writer.
                    Utils::MsWaveWriter writer(tmpPath, Utils::MsWaveBase::CfPcm, 1, freqHz);
                    if (!all.empty()) writer.Add(all);
                    writer.Flush();
                }
                // QFile::rename does not overwrite, so an older result has to go first.
                QFile::remove(outPath);
                if (!QFile::rename(tmpPath, outPath)) Fail("Can't write " + outPath.toStdString());
            }

            static void DecodeBuff(Decoder& decoder, const QByteArray& arr, std::vector<short>& samples)
            {
                Check(!arr.isEmpty(), "!arr.isEmpty()");
                const auto* data = reinterpret_cast<const unsigned char*>(arr.constData());
                ParseResult parseRes;
                const Result pr = Parse(data, arr.size(), parseRes);
                if (pr.Failed()) Fail("Check failed: " + Utils::UnicodeToLocaleString(pr.Err()->Text()));
                // A packet may hold several Opus frames; one with any number but a single frame
                // stops the run.
                Check(parseRes.m_frames.size() == 1, "parseRes.m_frames.size() == 1");

                // Back to full room, since the last call cut the vector to its frame. An Opus
                // packet lasts at most 120 ms, or 1920 samples at 16 kHz, so 4096 is enough; 20 ms
                // would leave 320 after the final resize.
                samples.resize(4096);
                CvDsp::RawFrame<short> frame(samples.data(), static_cast<unsigned>(samples.size()));
                const Result dr = decoder.Decode(data, arr.size(), frame, false);
                if (dr.Failed()) Fail("Check failed: " + Utils::UnicodeToLocaleString(dr.Err()->Text()));
                samples.resize(frame.m_count);
            }
        };

        int Entry(const Utils::ArgStringList& params)
        {
            return PcapToWave(params, std::cout, std::cerr);
        }

        const Utils::AppEntry::Registrar g_entry("PcapToWave", &Entry, true);
    }

    int PcapToWave(const Utils::ArgStringList& params, std::ostream& out, std::ostream& err)
    {
        if (params.size() != 1)
        {
            out << "Usage: Sonorel /entry PcapToWave <file_name>" << std::endl;
            return -1;
        }
        const QString path = QString::fromStdString(params[0]);
        try
        {
            const QList<QByteArray> packets = CFileLoad::Load(path);
            // The suffix goes after the whole name, so "call.txt" gives "call.txt.wav". All the
            // text has been parsed by now, so a bad byte in the last block stops the run before
            // any decoding.
            DecodeOpus::Decode(packets, 16000, path + ".wav", out);
        }
        catch (const std::exception& e)
        {
            err << "PcapToWave: " << e.what() << std::endl;
            return -1;
        }
        return 0;
    }
}
