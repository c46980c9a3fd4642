// Runs a named entry after the engine's start-up: DtmfEntryHost /entry <name> <args...>
#include "AppUtils/AppStart.h"
#include "Utils/AppEntry.h"

int main(int argc, char* argv[])
{
    auto start = AppStartWithAsyncDest(argc, argv);
    const int result = Utils::AppEntry::Run("", true);
    start.reset();
    return result;
}
