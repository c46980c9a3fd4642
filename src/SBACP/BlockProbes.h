#pragma once

// Probe writers of the processing blocks, which the engine's probe tick calls by probe format
// and mode; `console` selects the scalar forms of the console summary.

namespace SBACP
{
    class SbacpEngine;

    namespace BlockProbes
    {
        void ProbeTxParts(SbacpEngine& e, bool console);
        void ProbeAdaptDelay(SbacpEngine& e, bool console);
        void ProbeEchoCanceller(SbacpEngine& e, bool full, bool console);
        void ProbeErlErlePerPart(SbacpEngine& e);
        void ProbeRescue(SbacpEngine& e, bool console);
        void ProbeTalkState(SbacpEngine& e, bool console);
        void ProbeSpeechDetector(SbacpEngine& e, bool console);
        void ProbeTxAgc(SbacpEngine& e, bool console);
        void ProbeDualTone(SbacpEngine& e, bool console);
        void ProbeRxPath(SbacpEngine& e, bool console);
        void ProbePing(SbacpEngine& e, bool console);
        void ProbeClockSkew(SbacpEngine& e, bool console);
    }
}
