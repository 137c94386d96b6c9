#pragma once
// The JSON writers and the strict record reader.
#include "core/json_read.hpp"
#include "core/json_write.hpp"
