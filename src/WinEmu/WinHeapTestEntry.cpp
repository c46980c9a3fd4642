// "WinHeapTest": allocates and frees large blocks in steps, so that the process's memory
// use can be watched from outside between the steps.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "Utils/AppEntry.h"
#include <QString>

#include "Utils/StringUtils.h"

namespace
{
    // Passed to HeapTest as a template argument; another allocator needs the same two static
    // functions.
    class AllocCRT
    {
    public:
        static void* Alloc(std::size_t size)
        {
            void* p = std::malloc(size);
            ESS_ASSERT(p);
            return p;
        }

        static void Free(void* p)
        {
            ESS_ASSERT(p);
            std::free(p);
        }
    };

    // 0x80000 bytes are 512 KiB, so 1000 blocks make 500 MiB.
    constexpr std::size_t c_blockSize = 0x80000;
    constexpr std::size_t c_blockCount = 1000;

    // At end of input getline returns at once, so the test then runs through without pausing.
    void WaitLine()
    {
        std::string line;
        std::getline(std::cin, line);
    }

    template <class Alloc>
    void HeapTest()
    {
        std::vector<void*> blocks;
        // Reserved up front so that the vector does not reallocate between the blocks being
        // measured.
        blocks.reserve(c_blockCount);
        for (std::size_t i = 0; i < c_blockCount; ++i) blocks.push_back(Alloc::Alloc(c_blockSize));

        const std::string size =
            Utils::SizeToString(static_cast<long long>(c_blockSize), 1024, 1, QString("%1%2")).toStdString();
        std::cout << "allocated " << c_blockCount << " x " << size << " via "
                  << Platform::PrettyTypeName(Platform::RawTypeNameOf<Alloc>()) << "..." << std::endl;
        WaitLine();

        // Frees indexes 0, 2, up to 998: 500 blocks or 250 MiB, leaving gaps between the blocks
        // still held.
        for (std::size_t i = 0; i < blocks.size(); i += 2)
        {
            Alloc::Free(blocks[i]);
            // Null marks a block as freed. The last loop skips it, which avoids a double free and
            // the assertion in Free.
            blocks[i] = nullptr;
        }
        std::cout << "Half free..." << std::endl;
        WaitLine();

        for (void*& p : blocks)
        {
            if (p == nullptr) continue;
            Alloc::Free(p);
            p = nullptr;
        }
        std::cout << "Full free..." << std::endl;
        WaitLine();
    }

    // Links the command name to the test, run here with the malloc allocator.
    const Utils::AppEntry::Registrar g_heapTest(
        "WinHeapTest",
        [](const Utils::ArgStringList&) {
            HeapTest<AllocCRT>();
            return 0;
        },
        true);
}
