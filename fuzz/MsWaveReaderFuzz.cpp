// libFuzzer target of the WAV reader: the input is a whole file. A refusal (BadFormat) is
// the reader's expected answer; for an accepted file every sample of every channel is read
// and the first channel goes through the DTMF detector as the diagnostic entry does.

#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "CvDsp/DtmfDetector.h"
#include "ESS/Assert.h"
#include "Utils/G711.h"
#include "Utils/MsWaveReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Refusals are the common case; their stack traces would only slow the search.
    ESS::ExceptionStackTraceScopedDisabler noTraces;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    try
    {
        Utils::MsWaveReader reader(bytes);
        const Utils::MsWaveReader::FmtChunk& fmt = reader.Format();
        if (fmt.Channels == 0 || fmt.SampleRate < 8000 || fmt.BitsPerSample == 0 || fmt.BitsPerSample % 8 != 0)
            __builtin_trap();
        const int factor = static_cast<int>(fmt.SampleRate / 8000);
        CvDsp::DtmfDetector detector({8, 8, -26, true, 8000});
        for (int ch = 0; ch < fmt.Channels && ch < 4; ++ch)
        {
            Utils::MsWaveReader::Iterator it(reader, ch);
            for (; !it.AtEnd(); it.Next())
            {
                const auto v = static_cast<std::int16_t>(it.Get());
                if (ch != 0 || it.Pos() % factor != 0) continue;
                if (fmt.Format == 6) detector.AddSample(Utils::AlawToLinear(static_cast<std::uint8_t>(v)));
                else if (fmt.Format == 7) detector.AddSample(Utils::MulawToLinear(static_cast<std::uint8_t>(v)));
                else detector.AddSample(v);
            }
        }
        (void)detector.PopDetected();
    }
    catch (const Utils::MsWaveBase::BadFormat&)
    {
    }
    return 0;
}
