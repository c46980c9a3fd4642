/*
 * Checks a log node's name and builds its dotted full name once, in the constructor, so that later
 * reads need no joining.
 */
#include "CvLogV2/CvLogPathV2.h"

#include <fmt/format.h>

#include "ESS/Assert.h"
#include "Utils/IntToString.h"

namespace CvLogV2
{
    bool Path::IsValidName(const std::string& name)
    {
        if (name.empty()) return false;
        for (char ch : name)
        {
            unsigned char c = static_cast<unsigned char>(ch);
            // The dot is refused because it separates the parts of a full name.
            if (c < 0x20 || c > 0x7F || c == '.') return false;
        }
        return true;
    }

    Path::Path(std::shared_ptr<Path> parent, const std::string& name) : m_parent(std::move(parent)), m_name(name)
    {
        if (!IsValidName(name))
        {
            std::string hex = Utils::DumpToHexString(name.data(), static_cast<unsigned int>(name.size()));
            ESS_HALT(fmt::format("Bad log name '{}' ({})", name, hex));
        }
        // Parent "R" with name "Net" gives "R.Net"; without a parent the full name is the bare
        // name.
        m_fullName = m_parent ? m_parent->FullName() + "." + name : name;
    }
}
