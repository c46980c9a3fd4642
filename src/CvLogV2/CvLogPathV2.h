#pragma once

// The dotted path of a log node.

#include <memory>
#include <string>

namespace CvLogV2
{
    class Path
    {
    public:
        // Fatal "Bad log name '{}' ({})" for a name that breaks the name rule.
        Path(std::shared_ptr<Path> parent, const std::string& name);

        const std::string& Name() const { return m_name; }
        const std::string& FullName() const { return m_fullName; }
        const std::shared_ptr<Path>& Parent() const { return m_parent; }

        static bool IsValidName(const std::string& name);

    private:
        std::shared_ptr<Path> m_parent;
        std::string m_name;
        std::string m_fullName;
    };
}
