#pragma once

// A one-line option text "key = value; key = value; ..." as a map from key to value.

#include <map>
#include <string>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "ESS/Assert.h"
#include "ESS/Exceptions.h"
#include "Utils/StringUtils.h"

namespace Utils
{
    // Entries split at ";" (empty ones dropped), each trimmed and skipped when empty, then cut
    // at its first "=" into a trimmed key and a trimmed value (either may be empty; the value
    // may hold more "="). Raises ESS::Exception "Can't find '=' in ENTRY" or
    // "Duplicate key 'KEY'".
    template <class Map = std::map<std::string, std::string>>
    Map ParseOptionsMapCont(const std::string& text)
    {
        Map res;
        std::vector<std::string> entries;
        Split(entries, text, ";");
        for (const std::string& raw : entries)
        {
            const std::string entry = boost::algorithm::trim_copy(raw);
            if (entry.empty()) continue;
            std::string::size_type eq = entry.find('=');
            if (eq == std::string::npos)
                ESS::RaiseException<ESS::Exception>(ESS_HERE, LocaleStringToUnicode("Can't find '=' in " + entry),
                                                    nullptr);
            std::string key = boost::algorithm::trim_copy(entry.substr(0, eq));
            std::string value = boost::algorithm::trim_copy(entry.substr(eq + 1));
            if (!res.insert(typename Map::value_type(key, value)).second)
                ESS::RaiseException<ESS::Exception>(ESS_HERE, LocaleStringToUnicode("Duplicate key '" + key + "'"),
                                                    nullptr);
        }
        return res;
    }
}
