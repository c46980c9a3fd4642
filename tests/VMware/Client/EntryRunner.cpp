// Runs the plug-in's developer entries: a program over the plug-in's modules with the named
// entry runner ("/entry <name> ..." beside a "debug.mode" marker), which the plug-in itself,
// living in a client's process, does not have.

#include "AppUtils/AppStart.h"

int main(int argc, char* argv[])
{
    return AppUtils::EngineMain(argc, argv);
}
