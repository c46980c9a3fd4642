/*
 * Takes ownership of a descriptor, asserts that it is non-negative, and closes it on destruction.
 */
#include "WinEmu/HandleHolder.h"

#include "ESS/Assert.h"

namespace Win32
{
    HandleHolder::HandleHolder(Handle hIn) : m_h(hIn)
    {
        const bool h = (hIn >= 0);
        ESS_ASSERT(h);
    }

    HandleHolder::~HandleHolder() { CloseHandleLogged(m_h, L"HandleHolder"); }
}
