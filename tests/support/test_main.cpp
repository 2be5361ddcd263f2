#include "util/sigpipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Every test program treats a write to a child that has gone as the application does.
int main(int argc, char** argv)
{
    util::ignore_sigpipe();
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
