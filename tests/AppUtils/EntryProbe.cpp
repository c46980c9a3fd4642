// A small program started the way the engine starts, with a few entries that show what
// they were given, for tests that drive it as a subprocess.
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "AppUtils/AppStart.h"
#include "Utils/AppEntry.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace
{
    int Show(const char* name, const Utils::ArgStringList& args, int code)
    {
        std::cout << "ran " << name << " [";
        for (std::size_t i = 0; i < args.size(); ++i) std::cout << (i ? "|" : "") << args[i];
        std::cout << "]" << std::endl;
        return code;
    }

    const Utils::AppEntry::Registrar g_app("app", [](const Utils::ArgStringList& a) { return Show("app", a, 7); }, true);
    const Utils::AppEntry::Registrar g_decr("LogDecr", [](const Utils::ArgStringList& a) { return Show("LogDecr", a, 0); },
                                            true);
    const Utils::AppEntry::Registrar g_thrower("Thrower", [](const Utils::ArgStringList&) -> int {
        throw std::runtime_error("entry failed");
    }, true);
    const Utils::AppEntry::Registrar g_outOfRange("OutOfRange", [](const Utils::ArgStringList& a) {
        return static_cast<int>(a[5].size());
    }, true);
    const Utils::AppEntry::Registrar g_exeText("ExeText", [](const Utils::ArgStringList&) {
        std::cout << Utils::UnicodeToUtf8(Utils::ExeName::Instance().ToString());
        return 0;
    }, true);
    const Utils::AppEntry::Registrar g_empty("EmptyHandler", Utils::AppEntry::Handler(), true);

    // Only when asked: a second "app", which must stop the program at start-up.
    const Utils::AppEntry::Registrar* g_duplicate =
        std::getenv("PROBE_DUPLICATE_ENTRY") != nullptr
            ? new Utils::AppEntry::Registrar("app", [](const Utils::ArgStringList&) { return 0; }, true)
            : nullptr;
}

int main(int argc, char* argv[])
{
    return AppUtils::EngineMain(argc, argv);
}
