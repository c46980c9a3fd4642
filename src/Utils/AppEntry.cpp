/*
 * Lets a program hold several named entry functions and pick one at start. Registrar objects hand
 * their entries to DelayInit, which later adds them to one registry shared by the process. Run
 * then takes the command line from ExeName, settles the name, looks it up and calls the handler
 * with the remaining arguments. The delayed initialisers therefore have to run before Run, or even
 * the built-in help entry is not found.
 */
#include "Utils/AppEntry.h"

#include <iostream>
#include <map>
#include <stdexcept>

#include <boost/format.hpp>

#include "ESS/Assert.h"
#include "Utils/Console.h"
#include "ESS/OsTryCatch.h"
#include "Platform/OsType.h"
#include "Utils/DelayInit.h"
#include "Utils/ExeName.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    // Keeps the order of argv, including the program name at index 0, which Run removes itself.
    // The platform's own arguments are recognised by their prefix, so whatever follows it is
    // dropped along with it.
    ArgStringList::ArgStringList(int argc, const char* const* argv)
    {
        // Some platforms add arguments of their own that no entry expects.
        const bool dropPlatformArgs = Platform::GetOsType() == 1;
        for (int i = 0; i < argc; ++i)
        {
            std::string arg = argv[i];
            if (dropPlatformArgs && (StartsWithNoCase(arg, "-psn_") || StartsWithNoCase(arg, "-qmljsdebugger")))
                continue;
            m_items.push_back(arg);
        }
    }

    const std::string& ArgStringList::operator[](std::size_t index) const
    {
        // std::deque does no check in its own operator[], so a handler reading a missing argument
        // would otherwise cause undefined behaviour instead of an exception.
        if (index >= m_items.size()) throw std::out_of_range("invalid deque<T> subscript");
        return m_items[index];
    }

    namespace
    {
        // Must stay above g_helpRegistrar, which reads it during static initialisation; objects in
        // one source file are initialised in the order of their definition.
        std::string g_entryHelpName = "entry_help";

        class AppEntryRegistry
        {
        public:
            struct Item
            {
                AppEntry::Handler handler;
                bool keepConsole;
            };

            // Built on first use, so registration does not depend on the order in which source
            // files are initialised.
            static AppEntryRegistry& Instance()
            {
                static AppEntryRegistry registry;
                return registry;
            }

            void AddItem(const std::string& name, const AppEntry::Handler& handler, bool keepConsole)
            {
                // Without this check emplace would quietly keep the first handler and ignore the
                // second.
                if (m_items.count(name) != 0) ESS_HALT("Duplicate AppEntry item: " + name);
                m_items.emplace(name, Item{handler, keepConsole});
            }

            void PrintItems() const
            {
                std::cout << std::endl << "Registered items:" << std::endl;
                for (const auto& [name, item] : m_items) std::cout << "    " << name << std::endl;
            }

            int Help() const
            {
                std::cout << (boost::format("Use: application.exe %1% <item name> [item params]") % "/entry").str()
                          << std::endl;
                PrintItems();
                return 0;
            }

            // For the command line "app /entry foo a b" with the switch allowed, the handler of
            // foo receives a and b. When the switch is not allowed, or "/entry" has no name after
            // it, the default item runs and "/entry" stays among its arguments.
            int Run(const std::string& defaultItem, bool allowEntrySwitch)
            {
                const ExeName& exe = ExeName::Instance();
                ArgStringList args(exe.MainCount(), exe.MainArgs());
                args.pop_front();

                std::string name = defaultItem;
                if (args.size() >= 2 && args[0] == "/entry" && allowEntrySwitch)
                {
                    name = args[1];
                    args.pop_front();
                    args.pop_front();
                }
                // An empty name, from either source, leads to the help entry.
                if (name.empty()) name = g_entryHelpName;

                auto it = m_items.find(name);
                if (it == m_items.end())
                {
                    std::cout << "AppEntry: can't found item " << name << std::endl;
                    PrintItems();
                    return -1;
                }

                // Entries that need no console lose it before they run, outside developer mode.
                if (!allowEntrySwitch && !it->second.keepConsole) Platform::ReleaseConsole();

                int result = 0;
                const AppEntry::Handler& handler = it->second.handler;
                // The handler's exit code leaves through the captured result, since OsTryCatch
                // itself reports just whether the call got through. On failure the details are in
                // info and go to HaltOnUnexpected.
                auto body = [&] { result = handler(args); };
                ExecuterWrapper<decltype(body)> work(body);
                ExceptionInfo info;
                if (!Platform::OsTryCatch(work, Platform::enOsTCTRegular, info))
                    ESS::HaltOnUnexpected(info, L"Utils::AppEntry::Run");
                return result;
            }

        private:
            std::map<std::string, Item> m_items;
        };

        const AppEntry::Registrar g_helpRegistrar(
            g_entryHelpName, [](const ArgStringList&) { return AppEntryRegistry::Instance().Help(); }, true);
    }

    namespace AppEntry
    {
        Registrar::Registrar(const std::string& name, const Handler& handler, bool keepConsole)
        {
            // The lambda copies all three values, because the constructor's references may be gone
            // by the time it runs.
            DelayInit([name, handler, keepConsole] { AppEntryRegistry::Instance().AddItem(name, handler, keepConsole); },
                      0);
        }

        int Run(const std::string& defaultItem, bool allowEntrySwitch)
        {
            return AppEntryRegistry::Instance().Run(defaultItem, allowEntrySwitch);
        }
    }
}
