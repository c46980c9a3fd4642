/*
 * Hands the process arguments to EngineMain and returns its result as the exit code.
 */
#include "AppUtils/AppStart.h"

int main(int argc, char* argv[])
{
    return AppUtils::EngineMain(argc, argv);
}
