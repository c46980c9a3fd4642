#pragma once

// How long a new connection to the sound server is waited for before the server counts as
// absent. One figure for every place that connects (the server check, the device manager, a
// device's opening): a loaded machine's server can be slow to answer, and a server that the
// check found present must not then be given up on sooner when a device is opened. A server
// that is not there refuses at once.

#include <chrono>

namespace Platform
{
    constexpr std::chrono::seconds c_soundServerConnectWait{10};
}
