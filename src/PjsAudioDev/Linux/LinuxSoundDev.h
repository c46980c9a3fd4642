#pragma once

// The system sound factory that the engine's audio driver wraps: a pjmedia audio device
// factory over PulseAudio (one playback device per sink, one capture device per source,
// named by their descriptions, the server's defaults first) or, without a server, over ALSA's
// name hints. Each stream has one worker thread that calls both callbacks; the thread ends
// when a callback returns an error status.

#include <pjmedia-audiodev/audiodev_imp.h>

extern "C" pjmedia_aud_dev_factory* pjmedia_linux_snd_factory(pj_pool_factory* pf);
