// A fresh stand-in world and a prepared run memory for every test.
#pragma once

#include <gtest/gtest.h>

#include "tool_on_host.h"
#include "services/run_memory.h"

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetHost();
        StartHostProcess();
        PrepareRunMemory();
    }
    void TearDown() override { ReleaseRunMemory(); }
};
