// The precompiled headers of the test targets: the shared ones and the test framework.
#pragma GCC system_header
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
