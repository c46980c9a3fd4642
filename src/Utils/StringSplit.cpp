/*
 * Cuts a text at each occurrence of a separator and passes the pieces, as heap strings, to a list
 * that takes them over.
 */
#include "Utils/StringSplit.h"

#include <memory>

namespace Utils
{
    namespace
    {
        void AddSegment(ManagedList<std::string>& out, std::string segment, bool skipEmpty)
        {
            if (skipEmpty && segment.empty()) return;
            auto p = std::make_unique<std::string>(std::move(segment));
            // The unique_ptr still holds the string during Add, so an exception there does not
            // leak it.
            out.Add(p.get());
            p.release();
        }
    }

    void Split(const std::string& text, const std::string& separator, ManagedList<std::string>& out,
               bool skipEmpty)
    {
        out.Resize(0);
        if (separator.empty())
        {
            AddSegment(out, text, skipEmpty);
            return;
        }

        std::string::size_type from = 0;
        for (;;)
        {
            std::string::size_type at = text.find(separator, from);
            if (at == std::string::npos) break;
            AddSegment(out, text.substr(from, at - from), skipEmpty);
            // Matches do not overlap: "aaa" split by "aa" gives "" and "a".
            from = at + separator.size();
        }
        AddSegment(out, text.substr(from), skipEmpty);
    }
}
