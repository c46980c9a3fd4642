// Building and resetting the transmit chain, block by block in the frame driver's order, and
// the band statistics' update.

#include "SBACP/TxChain.h"

namespace SBACP
{
    void TxChain::Construct(const float* eqGains)
    {
        rescue.Construct();
        ec.Construct();
        bandStats.Construct();
        talk.Construct();
        speech.Construct();
        post.Construct(eqGains);
    }

    // Only the two blocks with adaptive filters take the band count. No equaliser curve is passed
    // here; it enters through Construct alone.
    void TxChain::Reset(int numBands)
    {
        rescue.Reset(numBands);
        ec.Reset(numBands);
        bandStats.Reset();
        talk.Reset();
        speech.Reset();
        post.Reset();
    }

    void BandStats::Construct()
    {
        dualTone.Construct();
        reference.Init(100, 119.37297f, 1193.7297f, 119.37297f);
        microphone.Init(200, 119.37297f, 377523.63f, 0.0f);
    }

    void BandStats::Reset()
    {
        dualTone.Reset();
        reference.Reset();
        microphone.Reset();
    }

    void BandStats::Update(const SubbandSpectrum& mic, const SubbandSpectrum& ref, bool detectDualTone, Byte freeze,
                           Byte& dualToneDetected)
    {
        if (detectDualTone) dualToneDetected = dualTone.Process(ref);
        // Detection has already run by this point, so the caller's flag stays current during a
        // freeze, while the trackers keep both their levels and their last hold setting.
        if (freeze) return;
        // A tone found in the reference holds the microphone tracker too, and both holds must be
        // set before the updates below.
        reference.SetFreeze(dualToneDetected);
        microphone.SetFreeze(dualToneDetected);
        reference.Update(ref);
        microphone.Update(mic);
    }
}
