#pragma once

#include <deque>
#include <string>

#include <boost/function.hpp>

namespace Utils
{
    // The arguments handed to a named entry, in command-line order.
    class ArgStringList
    {
    public:
        ArgStringList() = default;
        ArgStringList(int argc, const char* const* argv);

        // Range-checked: an index past the end throws std::out_of_range.
        const std::string& operator[](std::size_t index) const;
        std::size_t size() const { return m_items.size(); }
        bool empty() const { return m_items.empty(); }
        void push_back(const std::string& s) { m_items.push_back(s); }
        void pop_front() { m_items.pop_front(); }
        auto begin() const { return m_items.begin(); }
        auto end() const { return m_items.end(); }

    private:
        std::deque<std::string> m_items;
    };

    namespace AppEntry
    {
        using Handler = boost::function<int(const ArgStringList&)>;

        // Registers a named entry when the delayed initialisers run.
        class Registrar
        {
        public:
            Registrar(const std::string& name, const Handler& handler, bool keepConsole);
        };

        // Chooses one entry ("/entry <name>" when allowed, otherwise defaultItem), runs it
        // and returns its exit code; -1 when no entry of that name exists.
        int Run(const std::string& defaultItem, bool allowEntrySwitch);
    }
}
