/*
 * Decodes a WAV file from start to end and collects the keys a DtmfDetector recognises in it. The
 * reader's iterator supplies raw values, Decode turns the kept ones into linear 16-bit samples,
 * and the detector gathers keys until they are popped once after the loop.
 */
#include "CvDsp/ReadDtmfFromWave.h"

#include <cstdint>

#include <QString>

#include "CvDsp/DtmfDetector.h"
#include "ESS/Assert.h"
#include "Utils/G711.h"
#include "Utils/MsWaveReader.h"

namespace CvDsp
{
    namespace
    {
        std::int16_t Decode(std::uint16_t format, std::int16_t v)
        {
            switch (format)
            {
            case Utils::MsWaveBase::CfPcm: return v;
            // An A-law or mu-law code is one byte, so the cast keeps just the low eight bits.
            case Utils::MsWaveBase::CfAlaw: return Utils::AlawToLinear(static_cast<std::uint8_t>(v));
            case Utils::MsWaveBase::CfMulaw: return Utils::MulawToLinear(static_cast<std::uint8_t>(v));
            default: ESS_THROW_MSG(Utils::MsWaveBase::BadFormat, L"BadFormat");
            }
        }
    }

    std::string ReadDtmfFromWave(const std::string& fileName, bool special)
    {
        Utils::MsWaveReader reader(QString::fromStdString(fileName));
        DtmfDetector detector(DtmfDetectorProfile{8, 8, -26, special, 8000});
        const Utils::MsWaveReader::FmtChunk& fmt = reader.Format();
        // The reader refuses rates below 8000 Hz, so the factor is at least 1. No filtering
        // before decimation: the detector only needs the band below 4 kHz to survive.
        const int factor = static_cast<int>(fmt.SampleRate / 8000);
        ESS_ASSERT(factor > 0);

        Utils::MsWaveReader::Iterator it(reader, 0);
        for (; !it.AtEnd(); it.Next())
        {
            // At 16000 Hz the factor is 2 and positions 0, 2, 4 are kept; at 8000 Hz it is 1 and
            // nothing is skipped.
            if (it.Pos() % factor != 0) continue;
            const auto raw = static_cast<std::int16_t>(it.Get());
            detector.AddSample(Decode(fmt.Format, raw));
        }
        return detector.PopDetected();
    }
}
