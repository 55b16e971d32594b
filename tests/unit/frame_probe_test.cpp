#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "services/frame_probe.h"

// A synthetic process: one foreign image with a function table and unwind
// information, the tool's own image beside it, and a stack of words.
struct SyntheticFunction {
    uint64_t start, end;
    uint32_t unwindData;
    uint64_t caller;  // where unwinding this frame leads
    int callsOfItself = 0;  // unwinds that lead back into the routine first
};

class SyntheticProcess {
public:
    static constexpr uint64_t kImageBase = 0x7ff800000000;
    static constexpr uint64_t kOwnStart = 0x140000000, kOwnEnd = 0x140004000;

    std::vector<SyntheticFunction> functions;
    std::vector<uint8_t> image = std::vector<uint8_t>(0x1000, 0);
    std::map<uint64_t, uint64_t> stack;
    uint32_t nextInfo = 0x100;
    int unwinds = 0;
    uint64_t stackLow = 0x1000, stackHigh = 0x10000;
    uint64_t ecCodeStart = 0, ecCodeEnd = 0;  // ARM64EC code, on ARM64 Windows
    uint64_t rspStep = 0x30;  // how far each unwind moves Rsp

    // Unwind information with `codes` unwind codes (their slots filled with
    // 0xAB, so a handler read from the wrong place is seen) and `tail`
    // after them: the handler's address or a chained RUNTIME_FUNCTION.
    uint32_t AddInfo(uint8_t flags, uint8_t codes, std::vector<uint32_t> tail)
    {
        uint32_t at = nextInfo;
        image[at] = static_cast<uint8_t>(1 | flags << 3);
        image[at + 2] = codes;
        size_t slots = (codes + 1u) & ~1u;
        for (size_t i = 0; i < 2 * slots; i++)
            image[at + 4 + i] = 0xAB;
        size_t offset = at + 4 + 2 * slots;
        for (uint32_t word : tail)
            for (int i = 0; i < 4; i++)
                image[offset++] = static_cast<uint8_t>(word >> (8 * i));
        nextInfo = static_cast<uint32_t>((offset + 16 + 3) & ~size_t{3});
        return at;
    }

    uint32_t AddHandlerInfo(uint32_t handler, uint8_t codes = 0)
    {
        return AddInfo(kUnwindExceptionHandler, codes, {handler, 0xABABABAB});
    }

    // A foreign routine at [start, start + 0x100) of the image.
    void AddFunction(uint64_t start, uint32_t unwindData, uint64_t caller)
    {
        functions.push_back({start, start + 0x100, unwindData, caller});
    }

    uint64_t Probe(uint64_t rip, uint64_t rsp = 0x9000)
    {
        FrameWalker walker = {this,      Lookup,    Unwind,    ReadStack, ReadInfo, kOwnStart,
                              kOwnEnd,   stackLow,  stackHigh, IsEcCode};
        return FrameHandlerProbe(walker, {rip, rsp});
    }

private:
    static bool Lookup(void* state, uint64_t address, FunctionEntry* found)
    {
        for (const SyntheticFunction& f : static_cast<SyntheticProcess*>(state)->functions)
            if (address >= f.start && address < f.end) {
                *found = {&f, kImageBase, static_cast<SyntheticProcess*>(state)->image.size(),
                          f.unwindData};
                return true;
            }
        return false;
    }
    static void Unwind(void* state, const FunctionEntry* entry, ProbeRegisters* registers)
    {
        SyntheticProcess* process = static_cast<SyntheticProcess*>(state);
        process->unwinds++;
        // The unwinder reads the frame at Rsp: the walk must have checked it.
        EXPECT_TRUE(registers->rsp % 8 == 0 && registers->rsp >= process->stackLow &&
                    registers->rsp + 8 <= process->stackHigh);
        auto* function = const_cast<SyntheticFunction*>(static_cast<const SyntheticFunction*>(entry->entry));
        registers->rip = function->callsOfItself-- > 0 ? registers->rip : function->caller;
        registers->rsp += process->rspStep;
    }
    static bool IsEcCode(void* state, uint64_t address)
    {
        SyntheticProcess* process = static_cast<SyntheticProcess*>(state);
        // ntdll's test indexes a bitmap with the address, unbounded.
        EXPECT_LT(address, kUserAddressLimit) << "asked about an address beyond user space";
        return address >= process->ecCodeStart && address < process->ecCodeEnd;
    }
    static bool ReadStack(void* state, uint64_t address, uint64_t* word)
    {
        auto& stack = static_cast<SyntheticProcess*>(state)->stack;
        auto found = stack.find(address);
        if (found == stack.end())
            return false;
        *word = found->second;
        return true;
    }
    static bool ReadInfo(void* state, uint64_t address, void* bytes, size_t count)
    {
        auto& image = static_cast<SyntheticProcess*>(state)->image;
        // The probe must never ask for bytes outside the image.
        EXPECT_TRUE(address >= kImageBase && address - kImageBase + count <= image.size());
        if (address < kImageBase || address - kImageBase + count > image.size())
            return false;
        memcpy(bytes, &image[address - kImageBase], count);
        return true;
    }
};

constexpr uint64_t kBase = SyntheticProcess::kImageBase;
constexpr uint64_t kOwnCode = SyntheticProcess::kOwnStart + 0x123;

TEST(FrameProbe, FindsTheHandlerAfterAnEvenNumberOfCodeSlots)
{
    // 0 codes: byte 4; 1-2 codes: byte 8; 3-4 codes: byte 12.
    for (uint8_t codes = 0; codes <= 5; codes++) {
        SyntheticProcess process;
        process.AddFunction(kBase + 0x1000, process.AddHandlerInfo(0x2468, codes), kOwnCode);
        EXPECT_EQ(process.Probe(kBase + 0x1010), kBase + 0x2468) << int(codes) << " codes";
    }
}

TEST(FrameProbe, FindsAHandlerDeclaredByACaller)
{
    SyntheticProcess process;
    process.AddFunction(kBase + 0x1000, 0, kBase + 0x2010);  // no unwind information at all
    process.AddFunction(kBase + 0x2000, process.AddInfo(kUnwindTerminationHandler, 2, {0x1111}),
                        kBase + 0x3010);
    process.AddFunction(kBase + 0x3000, process.AddInfo(kUnwindExceptionHandler, 1, {0}),
                        kBase + 0x4010);
    process.AddFunction(kBase + 0x4000, process.AddHandlerInfo(0x4444, 3), kOwnCode);
    // Neither a termination handler alone nor a handler address of 0 counts.
    EXPECT_EQ(process.Probe(kBase + 0x1050), kBase + 0x4444);
    EXPECT_EQ(process.unwinds, 3);
}

TEST(FrameProbe, TakesTheFaultWhenNoForeignFrameHasAHandler)
{
    struct Case {
        const char* what;
        uint64_t lastCaller;
    };
    for (Case c : {Case{"caller in own code", kOwnCode}, Case{"unwind to 0", 0},
                   Case{"caller without entry", kBase + 0x9000}}) {
        SyntheticProcess process;
        process.AddFunction(kBase + 0x1000, process.AddInfo(0, 2, {}), kBase + 0x2020);
        process.AddFunction(kBase + 0x2000, process.AddInfo(kUnwindTerminationHandler, 0, {7}),
                            c.lastCaller);
        EXPECT_EQ(process.Probe(kBase + 0x1000), 0u) << c.what;
    }
}

// A routine that calls itself unwinds to its own return address again and
// again, each time further up the stack; only a stack pointer that does not
// rise shows a walk that goes nowhere.
TEST(FrameProbe, TheWalkGoesOnWhileTheStackPointerRises)
{
    struct Case {
        const char* what;
        uint64_t rspStep;
        int callsOfItself;
        uint64_t found;
    };
    for (Case c : {Case{"a routine that calls itself", 0x30, 3, kBase + 0x3333},
                   Case{"an unwind that leaves the stack pointer", 0, 0, 0},
                   Case{"an unwind that lowers the stack pointer", uint64_t{0} - 0x10, 0, 0},
                   Case{"calling itself, with the stack pointer left", 0, 1, 0}}) {
        SyntheticProcess process;
        process.rspStep = c.rspStep;
        process.AddFunction(kBase + 0x1000, process.AddInfo(0, 1, {}), kBase + 0x2010);
        process.functions.back().callsOfItself = c.callsOfItself;
        process.AddFunction(kBase + 0x2000, process.AddHandlerInfo(0x3333), kOwnCode);
        EXPECT_EQ(process.Probe(kBase + 0x1020), c.found) << c.what;
    }
}

TEST(FrameProbe, OwnCodeEndsTheWalkWhateverItDeclares)
{
    SyntheticProcess process;
    // A fault in the tool's own code is taken even though a foreign caller
    // further up declares a handler.
    process.AddFunction(kBase + 0x1000, process.AddHandlerInfo(0x5555), kOwnCode);
    process.stack[0x9000] = kBase + 0x1010;
    EXPECT_EQ(process.Probe(kOwnCode), 0u);
    // And a foreign frame above own code is never reached.
    process.AddFunction(kBase + 0x2000, 0, kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x2000), 0u);
}

TEST(FrameProbe, LeafStepFindsTheCallerThroughTheTopOfTheStack)
{
    SyntheticProcess process;
    process.AddFunction(kBase + 0x1000, process.AddHandlerInfo(0x6666), kOwnCode);
    process.AddFunction(kBase + 0x2000, process.AddInfo(0, 0, {}), kOwnCode);
    constexpr uint64_t kLeaf = kBase + 0x800;  // no entry covers it

    process.stack[0x9000] = kBase + 0x1020;  // caller with a handler: declined
    EXPECT_EQ(process.Probe(kLeaf, 0x9000), kBase + 0x6666);
    process.stack[0x9000] = kBase + 0x2020;  // caller without a handler, called from own code
    EXPECT_EQ(process.Probe(kLeaf, 0x9000), 0u);
    process.stack[0x9000] = kOwnCode;  // called from the tool's own code
    EXPECT_EQ(process.Probe(kLeaf, 0x9000), 0u);
    process.stack[0x9000] = kBase + 0x700;  // caller without entry either
    EXPECT_EQ(process.Probe(kLeaf, 0x9000), 0u);
    EXPECT_EQ(process.Probe(kLeaf, 0x7000), 0u);  // Rsp outside the stack: not read
}

TEST(FrameProbe, FollowsChainedInformationToThePrimaryPart)
{
    SyntheticProcess process;
    uint32_t primary = process.AddHandlerInfo(0x7777, 1);
    uint32_t middle = process.AddInfo(kUnwindChainInfo, 2, {0x900, 0x980, primary});
    uint32_t last = process.AddInfo(kUnwindChainInfo, 1, {0x980, 0xA00, middle});
    process.AddFunction(kBase + 0x1000, last, kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x1000), kBase + 0x7777);
}

TEST(FrameProbe, AChainThatLoopsEndsInTakingTheFault)
{
    SyntheticProcess process;
    uint32_t self = process.nextInfo;
    EXPECT_EQ(process.AddInfo(kUnwindChainInfo, 0, {0, 0, self}), self);
    process.AddFunction(kBase + 0x1000, self, kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x1000), 0u);
}

TEST(FrameProbe, AStackThatCirclesEndsInTakingTheFault)
{
    SyntheticProcess process;
    process.AddFunction(kBase + 0x1000, 0, kBase + 0x2010);
    process.AddFunction(kBase + 0x2000, 0, kBase + 0x1010);
    EXPECT_EQ(process.Probe(kBase + 0x1010), 0u);
}

TEST(FrameProbe, WhatIsNoRealUnwindInformationIsInDoubtAndTheFaultIsTaken)
{
    // The faulting routine's information is off; its caller declares a
    // handler that would decline the fault, but the walk never gets there.
    struct Case {
        const char* what;
        void (*spoil)(SyntheticProcess& process, uint32_t info);
        uint32_t unwindData;  // 0: the spoilt information at `info`
    };
    const Case cases[] = {
        {"version 0", [](SyntheticProcess& p, uint32_t info) { p.image[info] &= ~7; }, 0},
        {"version 3", [](SyntheticProcess& p, uint32_t info) { p.image[info] |= 3; }, 0},
        {"version 7", [](SyntheticProcess& p, uint32_t info) { p.image[info] |= 7; }, 0},
        {"information past the image's end", nullptr, 0xFFFFFF00},
        {"information at the last bytes", nullptr, 0xFFE},
        {"codes running past the end", [](SyntheticProcess& p, uint32_t) {
             // Its handler's place, after 254 slots of codes, is beyond 0x1000.
             p.image[0xF00] = 1 | kUnwindExceptionHandler << 3, p.image[0xF02] = 254;
         }, 0xF00},
        {"a chained entry past the end", [](SyntheticProcess& p, uint32_t) {
             p.image[0xFF8] = 1 | kUnwindChainInfo << 3, p.image[0xFFA] = 0;
         }, 0xFF8},
        {"a chain to a wrong version", [](SyntheticProcess& p, uint32_t info) {
             uint32_t bad = p.AddInfo(kUnwindExceptionHandler, 0, {0x1234});
             p.image[bad] = static_cast<uint8_t>(5 | kUnwindExceptionHandler << 3);
             uint32_t chain = p.AddInfo(kUnwindChainInfo, 0, {0, 0, bad});
             p.functions[0].unwindData = chain;
             (void)info;
         }, 0},
    };
    for (const Case& c : cases) {
        SyntheticProcess process;
        uint32_t info = process.AddInfo(0, 0, {});
        process.AddFunction(kBase + 0x1000, c.unwindData ? c.unwindData : info, kBase + 0x2010);
        process.AddFunction(kBase + 0x2000, process.AddHandlerInfo(0x2222), kOwnCode);
        if (c.spoil)
            c.spoil(process, info);
        EXPECT_EQ(process.Probe(kBase + 0x1000), 0u) << c.what;
        EXPECT_EQ(process.unwinds, 0) << c.what;
    }
    // Version 2, as good as 1, carries on to the caller's handler.
    SyntheticProcess process;
    uint32_t info = process.AddInfo(0, 0, {});
    process.image[info] = 2;
    process.AddFunction(kBase + 0x1000, info, kBase + 0x2010);
    process.AddFunction(kBase + 0x2000, process.AddHandlerInfo(0x2222), kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x1000), kBase + 0x2222);
}

TEST(FrameProbe, AStackAddressOffTheStackIsInDoubt)
{
    // The faulting routine's caller would decline the fault; but an Rsp off
    // the thread's stack, or not 8-aligned, is no frame to unwind.
    struct Case {
        const char* what;
        uint64_t rsp;
        uint64_t step;  // Rsp's move per unwind
        int unwinds;
    };
    const Case cases[] = {
        {"below the stack", 0x0FF8, 0x30, 0},
        {"at its top", 0x10000, 0x30, 0},
        {"in its last word but one", 0xFFF0, 0x30, 1},  // the second frame lies beyond
        {"misaligned", 0x9004, 0x30, 0},
        {"misaligned by the unwind", 0x9000, 0x33, 1},
        {"far beyond it", 0xFFFFFFFFFFFFFFF8, 0x30, 0},
    };
    for (const Case& c : cases) {
        SyntheticProcess process;
        process.rspStep = c.step;
        process.AddFunction(kBase + 0x1000, process.AddInfo(0, 0, {}), kBase + 0x2010);
        process.AddFunction(kBase + 0x2000, process.AddInfo(0, 0, {}), kBase + 0x3010);
        process.AddFunction(kBase + 0x3000, process.AddHandlerInfo(0x3333), kOwnCode);
        EXPECT_EQ(process.Probe(kBase + 0x1000, c.rsp), 0u) << c.what;
        EXPECT_EQ(process.unwinds, c.unwinds) << c.what;
    }
    // Within the stack the same walk reaches the handler; and a leaf's
    // return address is read only from a word of the stack.
    SyntheticProcess process;
    process.AddFunction(kBase + 0x1000, process.AddInfo(0, 0, {}), kBase + 0x2010);
    process.AddFunction(kBase + 0x2000, process.AddHandlerInfo(0x3333), kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x1000, 0x9000), kBase + 0x3333);
    process.stack[0x9004] = kBase + 0x1010;
    EXPECT_EQ(process.Probe(kBase + 0x800, 0x9004), 0u) << "a leaf's misaligned Rsp";
}

TEST(FrameProbe, ARM64ECCodeIsNeverReadAndTheFaultIsDeclined)
{
    // ARM64EC code's table entries are ARM64 ones: read as x64 unwind
    // information they could say anything.  Here they would say "no handler".
    constexpr uint64_t kEc = kBase + 0x5000;
    struct Case {
        const char* what;
        uint64_t rip;
        uint64_t leafReturn;  // the word at the top of the stack
        uint64_t expected;
    };
    const Case cases[] = {
        {"a fault in EC code", kEc + 0x10, 0, kEc + 0x10},
        {"a fault in a leaf called from EC code", kBase + 0x800, kEc + 0x20, kEc + 0x20},
        {"a fault in x64 code called from EC code", kBase + 0x1000, 0, kEc + 0x30},
        {"a fault in the tool's own code", kOwnCode, 0, 0},
        // Beyond user space nothing can be asked, and the walk is in doubt.
        {"a wild Rip", 0xFFFF800000001000, kEc + 0x20, 0},
        {"a leaf returning to a wild address", kBase + 0x800, 0x0000800000000000, 0},
        {"an unwind to a wild address", kBase + 0x3000, 0, 0},
    };
    for (const Case& c : cases) {
        SyntheticProcess process;
        process.ecCodeStart = kEc, process.ecCodeEnd = kEc + 0x1000;
        process.AddFunction(kBase + 0x1000, process.AddInfo(0, 0, {}), kEc + 0x30);
        process.AddFunction(kEc, process.AddInfo(0, 0, {}), kOwnCode);
        process.AddFunction(kBase + 0x3000, process.AddInfo(0, 0, {}), 0xFFFFF80000000000);
        process.stack[0x9000] = c.leafReturn;
        EXPECT_EQ(process.Probe(c.rip, 0x9000), c.expected) << c.what;
    }
    // Without EC code (x64 Windows) the same frames are read, and the fault taken.
    SyntheticProcess process;
    process.AddFunction(kBase + 0x1000, process.AddInfo(0, 0, {}), kEc + 0x30);
    process.AddFunction(kEc, process.AddInfo(0, 0, {}), kOwnCode);
    EXPECT_EQ(process.Probe(kBase + 0x1000), 0u);
    EXPECT_EQ(process.unwinds, 2);
}

TEST(FrameProbe, ReadsTheImageSizeFromItsHeaders)
{
    std::vector<uint8_t> image(0x200, 0);
    EXPECT_EQ(ImageSizeFromHeaders(image.data(), image.size()), 0u);
    EXPECT_EQ(ImageSizeFromHeaders(nullptr, image.size()), 0u);
    image[0] = 'M', image[1] = 'Z', image[0x3C] = 0x80;
    image[0x80] = 'P', image[0x81] = 'E';
    image[0x80 + 24 + 56] = 0x00, image[0x80 + 24 + 57] = 0x30;
    EXPECT_EQ(ImageSizeFromHeaders(image.data(), image.size()), 0x3000u);
    // Headers said to lie beyond what may be read are not read.
    EXPECT_EQ(ImageSizeFromHeaders(image.data(), 0x80 + 24 + 56 + 3), 0u);
    EXPECT_EQ(ImageSizeFromHeaders(image.data(), 0x3F), 0u);
    image[0x3C] = 0xFF, image[0x3D] = 0xFF, image[0x3E] = 0xFF, image[0x3F] = 0xFF;
    EXPECT_EQ(ImageSizeFromHeaders(image.data(), image.size()), 0u);
}
