// Present bodies of the receive-side seams (receive path, ping delay and clock skew, and the
// receive histories the transmit side reads): the receive frame passes through.

#include <algorithm>

#include "SBACP/SbacpChain.h"
#include "SBACP/SbacpEngine.h"

namespace SBACP::Chain
{
    void RxProcess(SbacpEngine&, float* out, const float* in, Byte)
    {
        if (out != in) std::copy(in, in + c_FrameSize, out);
    }
    void PingMarkPlayed(SbacpEngine&, const float*) {}
    void PingStartCheck(SbacpEngine&) {}
    Byte PingDetect(SbacpEngine&, const float*) { return 0; }
    void ClockSkewProcess(SbacpEngine&, const SubbandSpectrum&) {}
    float RxLossAtDelayDb(SbacpEngine&, int) { return 0.0f; }
    Byte RxGateAtDelay(SbacpEngine&, int) { return 0; }
    void ResetRxPath(SbacpEngine&) {}
    void ResetPingAndClockSkew(SbacpEngine&) {}
    void ProbeTxAgc(SbacpEngine&, bool) {}
    void ProbeRxPath(SbacpEngine&, bool) {}
    void ProbePing(SbacpEngine&, bool) {}
    void ProbeClockSkew(SbacpEngine&, bool) {}
}
