#pragma once
// The headers nearly every test parses: the library's set and GoogleTest.
#include "core/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>
