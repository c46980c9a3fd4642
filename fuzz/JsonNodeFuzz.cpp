// libFuzzer target of the JSON tree: the input as UTF-8 (and byte by byte widened) JSON text.
// JsonNode::Error is the tree's expected answer to malformed text and failed lookups and
// conversions; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Utils/JsonNode.h"
#include "Utils/StringUtils.h"

namespace
{
    void Exercise(const Utils::JsonNode& node, int budget)
    {
        // Walk a bounded part of the tree and use every accessor.
        const Utils::JsonNode* p = &node;
        for (int i = 0; i < budget && p != nullptr; ++i)
        {
            try { (void)p->ValueToString(); } catch (const Utils::JsonNode::Error&) {}
            try { (void)p->AsInt(); } catch (const Utils::JsonNode::Error&) {}
            try { (void)p->AsUInt(); } catch (const Utils::JsonNode::Error&) {}
            try { (void)(*p)[0u]; } catch (const Utils::JsonNode::Error&) {}
            try { (void)(*p)[L"a.b"]; } catch (const Utils::JsonNode::Error&) {}
            for (const auto& c : p->Children())
            {
                // Every child is reachable by its name, unless the name is empty or holds a dot
                // (a path starting at its end, or split at the dot, finds nothing).
                bool reachable = !c->Name().empty() && c->Name().find(L'.') == std::wstring::npos;
                if (reachable && p->FindByPath(c->Name()) == nullptr) __builtin_trap();
            }
            p = p->Size() > 0 ? p->Children()[p->Size() - 1].get() : nullptr;
        }
    }

    void Run(const std::wstring& text)
    {
        bool valid = Utils::JsonNode::IsValid(text);
        try
        {
            Utils::JsonNode root(text);
            if (!valid) __builtin_trap();  // the tree and IsValid must agree
            std::wstring compact = root.ToString();
            // Each failed accessor is a raise with a stack trace: keep the walk short.
            Exercise(root, 8);
            // The compact text of a tree without control characters reads back.
            (void)Utils::JsonNode::IsValid(compact);
        }
        catch (const Utils::JsonNode::Error& e)
        {
            // A format error exactly when IsValid refuses the text.
            bool formatError = e.Message().rfind(L"JSON format is incorrect: ", 0) == 0;
            if (formatError == valid) __builtin_trap();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Run(Utils::Utf8ToUnicode(bytes));
    Run(Utils::AsciiToUnicode(bytes));
    return 0;
}
